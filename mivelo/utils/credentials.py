"""Credentials of a URL kept out of text for people.

A camera URL often carries its password (``rtsp://admin:secret@cam/``).
GStreamer needs it, but logs and error texts go to places a password must
not: the package writes every URL for people through these functions, and
the pipeline gets the URL as given.

* ``mask_url(url)``: the URL with its password replaced by ``***``;
* ``mask_text(text)``: every URL in a free text (an error or debug text, a
  launch string) masked alike;
* ``mask_record(record)``: what the package's logger does to every record:
  its message and its traceback are masked.

What counts as credentials: the userinfo of any ``scheme://userinfo@host``.
``user:password@`` becomes ``user:***@``, and a userinfo without a colon,
which may itself be the secret (an access token given as the user name),
becomes ``***@``. The userinfo reaches up to the last "@" before the first
"/" or "?" after the "//", so that an unencoded "@", ":" or "#" in a
password (which some parsers take for part of it) is masked too, and an
IPv6 host in brackets is left alone. A percent-encoded password is masked
as it stands, undecoded. In free text a URL also ends at white space and
angle brackets (a quote may be part of a password).
"""
import logging
import re

__all__ = ["mask_record", "mask_text", "mask_url"]

MASK = "***"

_SCHEME = r"[A-Za-z][A-Za-z0-9+.\-]*://"
# A URL on its own: everything before the first "/" or "?" may be userinfo.
_URL = re.compile(_SCHEME + r"(?P<userinfo>[^/?]*)@")
# A URL inside text ends where the text's words do.
_TEXT_URL = re.compile(_SCHEME + r"(?P<userinfo>[^/?\s<>]*)@")


def _masked(match):
    user, colon, _ = match.group("userinfo").partition(":")
    start, end = match.span("userinfo")
    kept = f"{user}:{MASK}" if colon else MASK
    return match.string[match.start():start] + kept + match.string[end:match.end()]


def mask_url(url):
    """``url`` with the password of its userinfo replaced by ``***``.

    Anything but a str (None, say) is returned as it is.
    """
    if not isinstance(url, str) or "@" not in url:
        return url
    return _URL.sub(_masked, url, count=1) if _URL.match(url) else url


def mask_text(text):
    """``text`` with every URL in it masked as ``mask_url`` masks one."""
    if not isinstance(text, str) or "@" not in text:
        return text
    return _TEXT_URL.sub(_masked, text)


def mask_record(record):
    """Masks every URL in a log record's message and traceback; True.

    The package's logger passes every record through this (see
    ``mivelo``), so that no text that the package logs, its own or one it
    passes on (a GStreamer error, an exception raised by a callback), shows
    a password. A record without credentials is left as it is; one with
    credentials gets its message formatted and masked, and its traceback as
    masked text instead of the exception.
    """
    try:
        message = record.getMessage()
    except Exception:  # noqa: BLE001  (left for the handler to report)
        return True
    masked = mask_text(message)
    if masked != message:
        record.msg, record.args = masked, None
    text = record.exc_text
    if not text and record.exc_info and record.exc_info[0] is not None:
        text = logging.Formatter().formatException(record.exc_info)
    masked = mask_text(text)
    if masked != text:
        # The exception goes: a handler that formats it itself would show
        # the password.
        record.exc_text, record.exc_info = masked, None
    if record.stack_info:
        record.stack_info = mask_text(record.stack_info)
    return True
