"""The command-line tool from Python: ``python -m echocancel ARGS`` and the ``echocancel`` command
that pip installs run the tool that tool_path() finds, with the same arguments."""
import os
import sys

from . import tool_path

# Set for the tool's run: a PATH lookup that finds this very command again must stop, not loop.
_GUARD = "ECHOCANCEL_FROM_PYTHON"


def main() -> int:
    try:
        if os.environ.get(_GUARD):
            raise FileNotFoundError("the echocancel tool was found neither beside the package nor on PATH "
                                    "(only this Python command); install it or set ECHOCANCEL_TOOL")
        tool = tool_path()
    except FileNotFoundError as error:
        print(f"echocancel: {error}", file=sys.stderr)
        return 1
    os.environ[_GUARD] = "1"
    os.execv(tool, [tool, *sys.argv[1:]])


if __name__ == "__main__":
    sys.exit(main())
