"""Passwords of URLs stay out of every text the package writes for people:
the masking rule, the package's log records, and both factories with a URL
that carries credentials, on streams that work and that fail."""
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

SECRET = "pw-S3cret"


@pytest.mark.parametrize("text, shown", [
    ("rtsp://admin:pw@cam/s", "rtsp://admin:***@cam/s"),
    ("https://user:@cam", "https://user:***@cam"),
    ("http://t0ken@cam/x", "http://***@cam/x"),  # a lone user name may be a token
    ("rtsp://u:p%40w@x#y@cam:554/s?q=a@b", "rtsp://u:***@cam:554/s?q=a@b"),
    ("x+y://u:pw@[fe80::1%25e]:80/", "x+y://u:***@[fe80::1%25e]:80/"),
    ("http://[::1]:80/a@b", "http://[::1]:80/a@b"),
    ("/home/a@b/v.mp4", "/home/a@b/v.mp4"),
    (None, None),
    # Inside a text, with others around it.
    ("404, URL: http://u:pw@h:1/x, Redirect", "404, URL: http://u:***@h:1/x, Redirect"),
    ("<http://a:b@h1>,rtsp://c:d@h2/ to x@y", "<http://a:***@h1>,rtsp://c:***@h2/ to x@y"),
])
def test_masking(text, shown):
    assert mask_text(text) == shown and mask_text(shown) == shown
    if text is None or " " not in text:
        assert mask_url(text) == shown


def test_log_records_hold_no_password(caplog):
    with caplog.at_level(logging.INFO, logger="mivelo"):
        logger.info("reading %s", f"rtsp://u:{SECRET}@cam/")
        try:
            raise RuntimeError(f"failed on rtsp://u:{SECRET}@cam/")
        except RuntimeError:
            logger.exception("watcher failed")
        logger.info("plain %s", "text")
    texts = [logging.StreamHandler().format(record) for record in caplog.records]
    assert texts[0] == "reading rtsp://u:***@cam/" and "u:***@cam" in texts[1]
    assert caplog.records[2].args == ("text",)  # nothing to mask: left as it was
    assert not [text for text in texts if SECRET in text]


class Watcher(BusRecorder):
    """Raises, with the URL in its text, on an ERROR or STREAM_START (the
    package logs that)."""

    def __call__(self, bus, message, pipeline):
        super().__call__(bus, message, pipeline)
        if message.type in (Gst.MessageType.ERROR, Gst.MessageType.STREAM_START):
            raise RuntimeError(f"watcher saw {pipeline.url}")


# (factory, server path, launch string, what comes: "frame", "error"
# on the bus, or what build() or the constructor raises)
CASES = {
    "http-works": ("http", "/stream.mjpg", None, "frame"),
    "http-not-found": ("http", "/missing.mjpg", None, "error"),
    "http-web-page": ("http", "/page.html", None, "error"),
    "http-stall": ("http", "/stall.mjpg?after=0", None, "error"),
    "http-nul": ("http", "/stream.mjpg\x00x", None, "ValueError"),
    "custom-works": ("custom", "/stream.mjpg", DECODE_LAUNCH, "frame"),
    "custom-no-sink": ("custom", "/a", "souphttpsrc location={url} ! fakesink",
                       "InvalidCustomPipelineError"),
    "custom-bad-value": ("custom", "/a", 'fakesrc num-buffers="{url}" ! appsink',
                         "InvalidCustomPipelineError"),
    "custom-refused-url": ("custom", '/s"x', DECODE_LAUNCH, "InvalidCustomPipelineError"),
}


@needs_gst
@pytest.mark.parametrize("case", CASES)
def test_no_text_shows_the_password(case, stream_server, caplog, monkeypatch):
    kind, where, launch, comes = CASES[case]
    monkeypatch.setattr(base, "_STALL_TIMEOUT_SECONDS", 0.5)
    url = stream_server.url(where).replace("http://", f"http://cam-user:{SECRET}@")
    watcher = Watcher()
    with caplog.at_level(logging.DEBUG, logger="mivelo"):
        try:
            pipeline = build(kind, url, watcher, launch=launch or DECODE_LAUNCH)
        except Exception as error:  # noqa: BLE001  (its texts are checked)
            assert type(error).__name__ == comes
            texts = [repr(error), "".join(traceback.format_exception(
                type(error), error, error.__traceback__))]
        else:
            with pipeline:
                if comes == "frame":
                    assert pipeline.pull_sample(5.0) is not None
                else:
                    assert watcher.wait_for(Gst.MessageType.ERROR, 5.0) is not None
                assert wait_until(lambda: "watcher" in caplog.text, 5.0)
                # The package's errors; GStreamer's debug texts are its own.
                errors = [m.parse_error() for m in watcher.messages(Gst.MessageType.ERROR)]
                texts = [repr(pipeline)] + [error.message for error, _ in errors] + \
                    [debug for error, debug in errors if "cam-user" in error.message]
    texts += [logging.StreamHandler().format(record) for record in caplog.records]
    assert any("cam-user:***@" in text for text in texts), texts
    assert not [text for text in texts if SECRET in text]
