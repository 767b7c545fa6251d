"""Reads SubRip and WebVTT files with parsers this project did not write
(Debian's python3-srt and python3-webvtt) and prints what they found, so
that a test can compare it with the cues it meant to write.

    read_subtitles.py <name>.srt|<name>.vtt ...

Prints one JSON object: file name -> list of [number, start ms, end ms,
text], the text with WebVTT's character references resolved.
"""
import html
import json
import sys

import srt
import webvtt


def milliseconds(delta):
    return delta.days * 86_400_000 + delta.seconds * 1000 + delta.microseconds // 1000


def read(path):
    if path.endswith(".srt"):
        with open(path, encoding="utf-8") as file:
            # Strict: anything that is not a subtitle is an error.
            return [[s.index, milliseconds(s.start), milliseconds(s.end), s.content]
                    for s in srt.parse(file.read(), ignore_errors=False)]
    return [[int(c.identifier), round(c.start_in_seconds * 1000), round(c.end_in_seconds * 1000),
             html.unescape(c.text)] for c in webvtt.read(path)]


print(json.dumps({path.rsplit("/", 1)[-1]: read(path) for path in sys.argv[1:]}, ensure_ascii=False))
