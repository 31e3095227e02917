"""Checks an exported XMEML document as another program reads it.

usage: check_xmeml.py DOCUMENT [MEDIAS_DIR]

Ids of clip items and files are unique, every linkclipref names a clip item, the audio clip
items carry a sourcetrack, and with MEDIAS_DIR every pathurl is a file URL that decodes to an
existing file in that folder. Prints what is wrong and exits 1, or exits 0 silently.
"""

import os
import sys
import urllib.parse
import xml.etree.ElementTree as ET


def main():
    document = sys.argv[1]
    medias = sys.argv[2] if len(sys.argv) > 2 else None
    root = ET.parse(document).getroot()
    problems = []
    if root.tag != "xmeml" or root.get("version") != "5":
        problems.append("root is not xmeml version 5")
    ids = [e.get("id") for e in root.iter() if e.tag in ("clipitem", "file")]
    if len(ids) != len(set(ids)):
        problems.append("ids are not unique: %r" % ids)
    clip_ids = {e.get("id") for e in root.iter("clipitem")}
    for ref in root.iter("linkclipref"):
        if ref.text not in clip_ids:
            problems.append("linkclipref names no clipitem: %r" % ref.text)
    for item in root.findall("./sequence/media/audio/track/clipitem"):
        if item.find("sourcetrack") is None:
            problems.append("audio clipitem without sourcetrack: %r" % item.get("id"))
    if medias is not None:
        medias = os.path.realpath(medias)
        for url in root.iter("pathurl"):
            parsed = urllib.parse.urlparse(url.text)
            path = urllib.parse.unquote(parsed.path)
            if parsed.scheme != "file" or parsed.netloc:
                problems.append("not a local file URL: %r" % url.text)
            elif os.path.dirname(os.path.realpath(path)) != medias or not os.path.isfile(path):
                problems.append("pathurl is no file in the medias folder: %r" % url.text)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
