#!/usr/bin/env python3
# How Python's email package (policy=default) reads each message given: its
# attachments with the SHA-256 of their decoded bytes, its body text and its
# Subject and From, one JSON object a line, for the differential MIME test.
import email
import email.policy
import hashlib
import html.parser
import json
import os
import re
import sys

# White space as the comparison sees it: ASCII white space and the no-break
# space that HTML's &nbsp; becomes. The C++ side uses the same set.
_WHITE_SPACE = re.compile("[ \t\r\n\f\v\u00a0]+")


def normalize(text):
    return _WHITE_SPACE.sub(" ", text).strip(" ")


class _TextOfHtml(html.parser.HTMLParser):
    """HTML reduced to its text: head, style, script and title dropped,
    block elements and <br> as line breaks, list items as "* " lines."""

    _HIDDEN = {"head", "style", "script", "title"}
    _BLOCKS = {"p", "div", "ul", "ol", "table", "tr", "h1", "h2", "h3", "h4",
               "h5", "h6", "blockquote", "pre", "hr", "body", "html", "dl",
               "dt", "dd", "section", "article", "header", "footer"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.out = []
        self.hidden = 0

    def handle_starttag(self, tag, attrs):
        if tag in self._HIDDEN:
            self.hidden += 1
        elif tag == "br" or tag in self._BLOCKS:
            self.out.append("\n")
        elif tag == "li":
            self.out.append("\n* ")

    def handle_startendtag(self, tag, attrs):
        if tag == "br" or tag in self._BLOCKS:
            self.out.append("\n")

    def handle_endtag(self, tag):
        if tag in self._HIDDEN:
            self.hidden = max(0, self.hidden - 1)
        elif tag in self._BLOCKS or tag == "li":
            self.out.append("\n")

    def handle_data(self, data):
        if not self.hidden:
            self.out.append(data)


def html_text(markup):
    parser = _TextOfHtml()
    parser.feed(markup)
    parser.close()
    return "".join(parser.out)


def is_attachment(part):
    if part.get_filename() or part.get_content_disposition() == "attachment":
        return True
    return part.get_content_maintype() not in ("text", "message", "multipart")


def attachments(part, out):
    """Depth first, in document order; a forwarded message is entered, and
    listed itself first when it is marked as an attachment."""
    if part.get_content_maintype() == "message" and part.is_multipart():
        if part.get_content_disposition() == "attachment":
            # Python cannot give the forwarded message's bytes back as they
            # stand, so only its name and place are compared.
            out.append({"name": part.get_filename() or "attachment", "sha256": None})
        for inner in part.get_payload():
            attachments(inner, out)
        return
    if part.is_multipart():
        for sub in part.get_payload():
            attachments(sub, out)
        return
    if is_attachment(part):
        data = part.get_payload(decode=True) or b""
        out.append({"name": part.get_filename() or "attachment",
                    "sha256": hashlib.sha256(data).hexdigest()})


def body_text(msg):
    body = msg.get_body(preferencelist=("plain", "html"))
    if body is None:
        return ""
    try:
        text = body.get_content()
    except LookupError:
        # A charset Python does not know: read as UTF-8, as ej does.
        text = (body.get_payload(decode=True) or b"").decode("utf-8", "replace")
    if body.get_content_subtype() == "html":
        text = html_text(text)
    return normalize(text)


def header_text(msg, name):
    value = msg[name]
    return "" if value is None else str(value)


def describe(path):
    with open(path, "rb") as f:
        msg = email.message_from_bytes(f.read(), policy=email.policy.default)
    found = []
    attachments(msg, found)
    return {"file": os.path.basename(path), "attachments": found,
            "body": body_text(msg), "subject": header_text(msg, "subject"),
            "from": header_text(msg, "from")}


def main(paths):
    if sys.version_info < (3, 11):
        print("reference.py needs Python 3.11 or later", file=sys.stderr)
        return 2
    for path in paths:
        print(json.dumps(describe(path)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
