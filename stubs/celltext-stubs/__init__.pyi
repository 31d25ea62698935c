from typing import List

__path__: List[str]
