"""celltext: one extension file holding this package and its module `celltext.send_sms`."""
