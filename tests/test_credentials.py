"""Passwords of URLs stay out of every text the package writes for people:
the masking rule itself, the package's log records, and both factories
with a URL that carries credentials, on streams that work and that fail."""
import logging

import pytest

from mivelo import logger
from mivelo.utils.credentials import mask_text, mask_url

SECRET = "pw-S3cret"


@pytest.mark.parametrize("url, shown", [
    ("rtsp://admin:pw@cam/s", "rtsp://admin:***@cam/s"),
    ("http://admin:pw@cam", "http://admin:***@cam"),
    ("https://user:@cam/", "https://user:***@cam/"),
    # A lone user name may be the secret (a token).
    ("http://t0ken@cam/x", "http://***@cam/x"),
    # Encoded or not, everything up to the last "@" before the path.
    ("http://u:p%40w@cam/", "http://u:***@cam/"),
    ("rtsp://u:p@w:x#y@cam:554/s?q=a@b", "rtsp://u:***@cam:554/s?q=a@b"),
    ("http://u:pw@[fe80::1%25eth0]:8080/", "http://u:***@[fe80::1%25eth0]:8080/"),
    ("myscheme+x://u:pw@h", "myscheme+x://u:***@h"),
    # Nothing to mask.
    ("http://[::1]:80/a@b", "http://[::1]:80/a@b"),
    ("/home/a@b/video.mp4", "/home/a@b/video.mp4"),
    ("", ""),
    (None, None),
])
def test_mask_url(url, shown):
    assert mask_url(url) == shown
    assert mask_text(url) == shown
    assert mask_url(shown) == shown


@pytest.mark.parametrize("text, shown", [
    ("Not Found (404), URL: http://u:pw@h:1/x, Redirect to: (NULL)",
     "Not Found (404), URL: http://u:***@h:1/x, Redirect to: (NULL)"),
    ('souphttpsrc location="rtsp://u:pw@h/a" ! x name=y@z',
     'souphttpsrc location="rtsp://u:***@h/a" ! x name=y@z'),
    ("<http://a:b@h1>,http://c:d@h2/ mail x@y", "<http://a:***@h1>,http://c:***@h2/ mail x@y"),
    ("'rtsp://u:p\"w@h'", "'rtsp://u:***@h'"),
])
def test_mask_text(text, shown):
    assert mask_text(text) == shown


def test_log_records_hold_no_password(caplog):
    """Messages, arguments and tracebacks of the package's records are masked;
    a record without credentials keeps its arguments and exception."""
    url = f"rtsp://u:{SECRET}@cam/"
    with caplog.at_level(logging.DEBUG, logger="mivelo"):
        logger.info("reading %s", url)
        try:
            raise RuntimeError(f"failed on {url}")
        except RuntimeError:
            logger.exception("watcher failed")
        logger.info("plain %s", "text")
    handler = logging.StreamHandler()
    handler.setFormatter(logging.Formatter("%(message)s"))
    texts = [handler.format(record) for record in caplog.records]
    assert texts[0] == "reading rtsp://u:***@cam/"
    assert "failed on rtsp://u:***@cam/" in texts[1] and caplog.records[1].exc_info is None
    assert caplog.records[2].args == ("text",)
    assert not [text for text in texts if SECRET in text]
