#!/usr/bin/python3
"""Prints what assistive technology hears of one application over AT-SPI.

One line per accessible object: role, name and description, tab-separated.
Exit status 3 when the application does not show up on the bus in time.
"""
import sys
import time

import pyatspi


def application(names, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is not None and app.name in names:
                return app
        time.sleep(0.5)
    return None


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for index in range(node.childCount):
        yield from walk(node.getChildAtIndex(index), depth + 1)


def main():
    app = application(set(sys.argv[1:]), 30)
    if app is None:
        print("application not on the accessibility bus", file=sys.stderr)
        return 3
    for node in walk(app):
        fields = [node.getRoleName(), node.name or "", node.description or ""]
        print("\t".join(field.replace("\t", " ").replace("\n", " ") for field in fields))
    return 0


if __name__ == "__main__":
    sys.exit(main())
