import os
import sys

_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
for _p in (os.path.join(os.environ.get("NORVANE_BUILD_DIR", os.path.join(_root, "build")), "python"),
           os.path.join(_root, "frontend", "python")):
    if _p not in sys.path:
        sys.path.insert(0, _p)
