import sys

from quillbin_cli.main import main

sys.exit(main())
