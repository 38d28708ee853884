/*
 * A log list view styled as a plain page in the log font. It allows no selection or editing,
 * scrolls per pixel, and paints a small vertical margin in the page colour. scrollToRowAtBottom
 * brings one row into view at the bottom edge.
 */
#include "views/log/LogListView.h"

#include "common/FocusRing.h"
#include "views/log/LogLineDelegate.h"
#include "views/log/LogTextStyle.h"

LogListView::LogListView(QWidget* parent)
    : QListView(parent) {
    setItemDelegate(new LogLineDelegate(this));
    setFont(LogTextStyle::font());
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFrameShape(QFrame::NoFrame);
    setViewportMargins(0, 4, 0, 4);
    // The margins show the list's own ground: give it the page colour too.
    QPalette page = palette();
    const QColor ground = LogTextStyle::background(page);
    page.setColor(QPalette::Base, ground);
    page.setColor(QPalette::Window, ground);
    setPalette(page);
    setAutoFillBackground(true);
    FocusRing::install(this); // reached with Tab, scrolled with the keys
}

void LogListView::scrollToRowAtBottom(int row) {
    // Ignores -1 and any row past the end, so callers may pass a missed rowOf result or rowCount()
    // - 1 of an empty list.
    if (model() != nullptr && row >= 0 && row < model()->rowCount(rootIndex())) {
        scrollTo(model()->index(row, 0, rootIndex()), QAbstractItemView::PositionAtBottom);
    }
}
