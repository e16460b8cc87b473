#!/usr/bin/python3
# Drives LibreOffice for the end-to-end road through its UNO interface, the
# way a user would edit, save and close a document; also writes the small
# text document the road starts from.
#
#   lo_driver.py make-odt PATH TEXT
#   lo_driver.py edit PIPE PATH TEXT      (set the text, then store in place)
#   lo_driver.py close PIPE PATH          (close it, and the office with it)
#   lo_driver.py close-document PIPE PATH (close it only, as Ctrl+W does)
#   lo_driver.py quit PIPE                (end the office)
import sys
import time
import zipfile


def make_odt(path, text):
    content = (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
        'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2">'
        '<office:body><office:text><text:p>%s</text:p></office:text></office:body>'
        '</office:document-content>' % text)
    manifest = (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" '
        'manifest:version="1.2">'
        '<manifest:file-entry manifest:full-path="/" manifest:version="1.2" '
        'manifest:media-type="application/vnd.oasis.opendocument.text"/>'
        '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>'
        '</manifest:manifest>')
    with zipfile.ZipFile(path, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.text",
                   compress_type=zipfile.ZIP_STORED)
        z.writestr("META-INF/manifest.xml", manifest, compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("content.xml", content, compress_type=zipfile.ZIP_DEFLATED)


def office_context(pipe):
    import uno
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    return resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)


def office(pipe):
    ctx = office_context(pipe)
    return ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)


def document(pipe, path, timeout=60):
    import uno
    url = uno.systemPathToFileUrl(path)
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        try:
            desktop = office(pipe)
            comps = desktop.getComponents().createEnumeration()
            while comps.hasMoreElements():
                c = comps.nextElement()
                if hasattr(c, "getURL") and c.getURL() == url:
                    return desktop, c
            last = "no document " + url
        except Exception as e:  # the office is still starting
            last = str(e)
        time.sleep(0.2)
    raise SystemExit("cannot reach the document: %s" % last)


def close_as_user(pipe, doc, timeout=60):
    """Closes the document as Ctrl+W does, once its window is fully set up:
    a document closed through the API while its view is still being built can
    take the whole office down under load."""
    deadline = time.time() + timeout
    frame = None
    while time.time() < deadline and frame is None:
        controller = doc.getCurrentController()
        frame = controller.getFrame() if controller is not None else None
        if frame is None:
            time.sleep(0.2)
    if frame is None:
        raise SystemExit("the document never got a window")
    ctx = office_context(pipe)
    dispatcher = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.DispatchHelper", ctx)
    url = doc.getURL()
    dispatcher.executeDispatch(frame, ".uno:CloseDoc", "", 0, ())
    desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
    while time.time() < deadline:
        comps = desktop.getComponents().createEnumeration()
        still = False
        while comps.hasMoreElements():
            c = comps.nextElement()
            still = still or (hasattr(c, "getURL") and c.getURL() == url)
        if not still:
            return
        time.sleep(0.2)
    raise SystemExit("the document stayed open: " + url)


def main():
    cmd = sys.argv[1]
    if cmd == "make-odt":
        make_odt(sys.argv[2], sys.argv[3])
    elif cmd == "edit":
        _, doc = document(sys.argv[2], sys.argv[3])
        doc.getText().setString(sys.argv[4])
        doc.store()
    elif cmd == "close":
        # As a user closing the only window: the document goes, then the
        # office quits (an office listening on a pipe would stay otherwise).
        desktop, doc = document(sys.argv[2], sys.argv[3])
        doc.close(True)
        try:
            desktop.terminate()
        except Exception:
            pass  # the bridge goes with the office
    elif cmd == "close-document":
        # The office goes on running with its other documents, or with its
        # start screen after the last one.
        _, doc = document(sys.argv[2], sys.argv[3])
        close_as_user(sys.argv[2], doc)
    elif cmd == "quit":
        try:
            office(sys.argv[2]).terminate()
        except Exception:
            pass  # the bridge goes with the office
    else:
        raise SystemExit("unknown command " + cmd)
    print("ok")


if __name__ == "__main__":
    main()
