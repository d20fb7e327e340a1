"""Helpers that plug-ins use to talk to the user."""
import ipywidgets as widgets

NOTIFICATION_TYPES = ("info", "success", "warning", "error")


class Notification(widgets.HTML):
    """An HTML message shown to the user; ``message`` is HTML and is shown as such."""

    def __init__(self, message, type="info"):
        if type not in NOTIFICATION_TYPES:
            raise ValueError("unknown notification type: %r" % (type,))
        super().__init__(value='<div class="melvaro-notification-body">%s</div>' % message)
        self.message = message
        self.type = type
        self.add_class("melvaro-notification")
        self.add_class("melvaro-notification-" + type)

    def __repr__(self):
        return "Notification(type=%r, message=%r)" % (self.type, self.message)


def notification(message, type="info"):
    return Notification(message, type=type)
