#!/usr/bin/env python3
"""Whether vexltool ls -R / lists the keys and values of a hive that hivexml writes out.

  same_as_hivexml.py VEXLTOOL HIVE

Exit 0 when they agree, 1 with the first differences on stderr when they do not. A '/' in a name is
shown as U+FF0F and the unnamed value as "(default)", as vexltool shows them."""
import subprocess
import sys
import xml.etree.ElementTree as ET


def main():
    tool, hive = sys.argv[1], sys.argv[2]
    listed = subprocess.run([tool, "--read-only", hive, "ls", "-R", "/"], stdout=subprocess.PIPE, check=True).stdout
    ours = set()
    for line in listed.decode("utf-8", "surrogateescape").split("\n"):
        if line:
            kind, _, path = line.split(" ", 2)
            ours.add(kind + " " + path)
    shown = lambda name: name.replace("/", "\uff0f")
    theirs = set()

    def walk(node, path):
        for child in node:
            if child.tag == "node":
                p = path + "/" + shown(child.get("name"))
                theirs.add("d " + p)
                walk(child, p)
            elif child.tag == "value":
                theirs.add("f " + path + "/" + ("(default)" if child.get("default") else shown(child.get("key") or "")))

    xml = subprocess.run(["hivexml", hive], stdout=subprocess.PIPE, check=True).stdout
    walk(ET.fromstring(xml).find("node"), "")
    if ours != theirs:
        sys.stderr.write("only vexltool: %s\nonly hivexml: %s\n" % (sorted(ours - theirs)[:5], sorted(theirs - ours)[:5]))
        sys.exit(1)


if __name__ == "__main__":
    main()
