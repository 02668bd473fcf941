"""Passwords of URLs stay out of every text the package writes for people:
the masking rule itself, the package's log records, and both factories
with a URL that carries credentials, on streams that work and that fail."""
import logging
import traceback

import pytest

from helpers import REAL_GST, BusRecorder, needs_gst, wait_until
from mivelo import logger
from mivelo.utils.credentials import mask_text, mask_url
from stream_checks import DECODE_LAUNCH, build

if REAL_GST:
    from gi.repository import Gst

    import mivelo.pipeline_factories.base as base
    from stream_server import closed_port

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


# ---------------------------------------------------------------------------
# Both factories, one URL with credentials

class Watcher(BusRecorder):
    """Records messages and raises, with the URL in its text, on the first
    ERROR or STREAM_START (the bus thread logs that)."""

    def __call__(self, bus, message, pipeline):
        super().__call__(bus, message, pipeline)
        if message.type in (Gst.MessageType.ERROR, Gst.MessageType.STREAM_START):
            raise RuntimeError(f"watcher saw {pipeline.url}")


# (factory, server path or URL, launch string, what comes): "frame", "error"
# on the bus, or the exception that build() or the constructor raises.
CASES = {
    "http-works": ("http", "/stream.mjpg", None, "frame"),
    "http-refused": ("http", "http://127.0.0.1:{closed}/a", None, "error"),
    "http-not-found": ("http", "/missing.mjpg", None, "error"),
    "http-web-page": ("http", "/page.html", None, "error"),
    "http-stall": ("http", "/stall.mjpg?after=0", None, "error"),
    "http-nul": ("http", "/stream.mjpg\x00x", None, ValueError),
    "custom-works": ("custom", "/stream.mjpg", DECODE_LAUNCH, "frame"),
    "custom-refused": ("custom", "http://127.0.0.1:{closed}/a", DECODE_LAUNCH, "error"),
    "custom-not-found": ("custom", "/missing.mjpg", DECODE_LAUNCH, "error"),
    "custom-no-sink": ("custom", "/stream.mjpg", "souphttpsrc location={url} ! fakesink",
                       "InvalidCustomPipelineError"),
    "custom-bad-value": ("custom", "/stream.mjpg", 'fakesrc num-buffers="{url}" ! appsink',
                         "InvalidCustomPipelineError"),
    "custom-refused-url": ("custom", '/s"x', DECODE_LAUNCH, "InvalidCustomPipelineError"),
}


@needs_gst
@pytest.mark.parametrize("case", CASES)
def test_no_text_shows_the_password(case, stream_server, caplog, monkeypatch):
    kind, where, launch, comes = CASES[case]
    monkeypatch.setattr(base, "_STALL_TIMEOUT_SECONDS", 0.5)
    url = where.format(closed=closed_port()) if "://" in where else stream_server.url(where)
    url = url.replace("http://", f"http://cam-user:{SECRET}@")
    watcher = Watcher()
    texts = []
    with caplog.at_level(logging.DEBUG, logger="mivelo"):
        try:
            pipeline = build(kind, url, watcher, launch=launch or DECODE_LAUNCH)
        except Exception as error:  # noqa: BLE001  (its text is checked)
            texts += [repr(error), "".join(traceback.format_exception(
                type(error), error, error.__traceback__))]
            assert comes in (type(error), type(error).__name__), texts
        else:
            with pipeline:
                texts.append(repr(pipeline))
                if comes == "frame":
                    assert pipeline.pull_sample(5.0) is not None
                else:
                    assert watcher.wait_for(Gst.MessageType.ERROR, 5.0) is not None
                assert wait_until(lambda: any("watcher" in r.getMessage()
                                              for r in caplog.records), 5.0)
                texts += [m.parse_error()[0].message
                          for m in watcher.messages(Gst.MessageType.ERROR)]
                # The package posts these itself: their debug texts too.
                texts += [m.parse_error()[1] for m in watcher.messages(Gst.MessageType.ERROR)
                          if "cam-user" in m.parse_error()[0].message]
    handler = logging.StreamHandler()
    texts += [handler.format(record) for record in caplog.records]
    assert any("cam-user:***@" in text for text in texts), texts
    assert not [text for text in texts if SECRET in text]
