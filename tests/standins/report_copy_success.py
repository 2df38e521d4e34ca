#!/usr/bin/python3
# Stands in for the installed copy report: appends the arguments it was called
# with (one call a line) to report_copy_success.calls beside itself.
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "report_copy_success.calls"), "a") as f:
    f.write(" ".join(sys.argv[1:]) + "\n")
