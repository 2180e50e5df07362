#!/usr/bin/python3
"""What a window's page shows, read from outside the program as an
accessibility client reads it on the session's accessibility bus.

  page_texts.py --check    prints why it cannot work here and exits 1, or exits 0
  page_texts.py <title>    prints the text of every object of the page in the
                           window titled <title>, one a line, in document order;
                           exits 3 when no such window's page is on the bus, or
                           when the page changed under the reading (read again)

The program must run with GTK's accessibility bridge; WebKit's web process
then exposes the page's document under the window.
"""
import sys


def check():
    try:
        import gi

        gi.require_version('Atspi', '2.0')
        from gi.repository import Atspi  # noqa: F401
        from gi.repository import Gio, GLib
    except (ImportError, ValueError) as e:
        return f'no AT-SPI client library for python3 ({e})'
    try:
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        names = bus.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                              'ListActivatableNames', None, GLib.VariantType('(as)'), Gio.DBusCallFlags.NONE, 5000,
                              None).unpack()[0]
    except GLib.Error as e:
        return f'no session bus ({e.message})'
    if 'org.a11y.Bus' not in names:
        return 'the session bus cannot start the accessibility bus (org.a11y.Bus)'
    return None


def texts(title):
    import gi

    gi.require_version('Atspi', '2.0')
    from gi.repository import Atspi

    def document_of(node, depth=0):
        if node.get_role() == Atspi.Role.DOCUMENT_WEB:
            return node
        if depth > 6:
            return None
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            found = child and document_of(child, depth + 1)
            if found:
                return found
        return None

    def lines(node, out):
        text = node.get_text_iface()
        if text:
            # Children stand in their parent's text as U+FFFC: their own lines follow.
            line = text.get_text(0, text.get_character_count()).replace('\ufffc', '').replace('\n', ' ').strip()
            if line:
                out.append(line)
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child:
                lines(child, out)
        return out

    desktop = Atspi.get_desktop(0)
    for a in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(a)
        for w in range(app.get_child_count() if app else 0):
            window = app.get_child_at_index(w)
            if window and window.get_role() == Atspi.Role.FRAME and window.get_name() == title:
                document = document_of(window)
                if document:
                    return lines(document, [])
    return None


def main():
    if sys.argv[1:] == ['--check']:
        why = check()
        if why:
            print(why)
        return 1 if why else 0
    from gi.repository import GLib

    try:
        found = texts(sys.argv[1])
    except GLib.Error as e:
        # An object gone while it was read: the page is being rendered.
        print(f'the page changed while it was read: {e.message}', file=sys.stderr)
        return 3
    if found is None:
        print(f'no page in a window titled {sys.argv[1]!r}', file=sys.stderr)
        return 3
    for line in found:
        print(line)
    return 0


if __name__ == '__main__':
    import warnings

    warnings.simplefilter('ignore', DeprecationWarning)
    sys.exit(main())
