/*
 * Builds the History tab: a search field and a refresh button over a table fed by
 * HistoryTableModel, which mirrors the view model's filtered rows. Search text flows both ways
 * between the field and the view model. Each model reset first re-selects the job remembered in
 * m_selectedJobID, then widens the columns and splits the leftover width between File and Result.
 * A double-click, Return, or the context menu's Show Log opens at most one JobLogSheet at a time,
 * tracked by a guarded pointer that is cleared when the sheet finishes or is deleted.
 */
#include "views/history/HistoryTabView.h"

#include "common/FocusRing.h"
#include "common/Symbols.h"
#include "history/HistoryTabViewModel.h"
#include "views/history/HistoryTableModel.h"
#include "views/history/JobLogSheet.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QShowEvent>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

HistoryTabView::HistoryTabView(HistoryTabViewModel& viewModel, QString logDirectory,
                               QWidget* parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
    , m_logDirectory(std::move(logDirectory))
    , m_search(new QLineEdit(this))
    , m_table(new QTableView(this))
    , m_model(new HistoryTableModel(m_viewModel, this)) {
    setObjectName(QStringLiteral("history.tab"));
    // The view model outlives this view: the writer must not capture it.
    m_viewModel.setOnCopy(&HistoryTabView::copyToClipboard);

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* bar = new QHBoxLayout();
    bar->setContentsMargins(12, 12, 12, 12);
    m_search->setObjectName(QStringLiteral("history.searchField"));
    m_search->setAccessibleName(QStringLiteral("Search"));
    m_search->setPlaceholderText(QStringLiteral("Search file name, id, or S3 key"));
    m_search->setClearButtonEnabled(true);
    m_search->setText(m_viewModel.searchText());
    bar->addWidget(m_search, 1);
    auto* refresh = new QToolButton(this);
    refresh->setObjectName(QStringLiteral("history.refreshButton"));
    refresh->setIcon(Symbols::icon(QStringLiteral("arrow.clockwise")));
    refresh->setToolTip(QStringLiteral("Refresh"));
    refresh->setAccessibleName(QStringLiteral("Refresh"));
    bar->addWidget(refresh);
    layout->addLayout(bar);

    m_table->setObjectName(QStringLiteral("history.table"));
    m_table->setAccessibleName(QStringLiteral("History"));
    m_table->setModel(m_model);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSortingEnabled(false);
    m_table->setWordWrap(false);
    m_table->setTextElideMode(Qt::ElideMiddle);
    m_table->setShowGrid(false);
    m_table->setAlternatingRowColors(true);
    m_table->setFrameShape(QFrame::NoFrame);
    FocusRing::install(m_table);
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    QHeaderView* header = m_table->horizontalHeader();
    header->setSectionsClickable(false);
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Sized to the rows, but only ever wider: a search narrowing the list must
    // not make the columns jump at every keystroke.
    header->setSectionResizeMode(QHeaderView::Interactive);
    // Every column starts user-resizable, then File takes whatever width is left. So widenColumns
    // sizes the other columns and shareFileAndResult only sets Result.
    header->setSectionResizeMode(HistoryTableModel::fileColumn, QHeaderView::Stretch);
    layout->addWidget(m_table, 1);

    // The field pushes to the view model, and showSearchText carries changes back only when they
    // differ, so an edit made in the field is not written back into it.
    connect(m_search, &QLineEdit::textChanged, &m_viewModel, &HistoryTabViewModel::setSearchText);
    connect(&m_viewModel, &HistoryTabViewModel::searchTextChanged, this,
            &HistoryTabView::showSearchText);
    connect(refresh, &QToolButton::clicked, &m_viewModel, &HistoryTabViewModel::refresh);
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &HistoryTabView::selectionChanged);
    // Both slots run on each reset in connection order: the selection is restored before the
    // columns are measured.
    connect(m_model, &QAbstractItemModel::modelReset, this, &HistoryTabView::restoreSelection);
    connect(m_model, &QAbstractItemModel::modelReset, this, &HistoryTabView::widenColumns);
    // Not `activated`: some styles activate on a single click.
    connect(m_table, &QAbstractItemView::doubleClicked, this, &HistoryTabView::activateRow);
    // The table itself receives Return and Enter, while its viewport receives resizes, which
    // re-split File and Result in eventFilter.
    m_table->installEventFilter(this);
    m_table->viewport()->installEventFilter(this);
    connect(m_table, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        const QModelIndex index = m_table->indexAt(position);
        // A right-click below the last row hits no index and shows no menu.
        if (!index.isValid()) {
            return;
        }
        QMenu* menu = contextMenuFor(index.row());
        // An out-of-range row yields an empty menu, which is deleted at once without being shown.
        if (menu->isEmpty()) {
            delete menu;
            return;
        }
        // Deleted once the chosen item has run.
        connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
        menu->popup(m_table->viewport()->mapToGlobal(position));
    });
}

QMenu* HistoryTabView::contextMenuFor(int row) {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("history.contextMenu"));
    menu->setToolTipsVisible(true);
    const JobRecord* record = m_model->record(row);
    if (record == nullptr) {
        return menu;
    }
    // The id is copied out because the record lives in the table model's rows, which every reload
    // replaces while the menu may still be open. Each action's lambda captures this copy.
    const QString jobID = record->id;
    QAction* showLog = menu->addAction(showLogTitle());
    showLog->setObjectName(QStringLiteral("history.showLog"));
    connect(showLog, &QAction::triggered, this, [this, jobID] { openSheet(jobID); });
    menu->addSeparator();
    // Only the items the view model offers for this single job appear, in its order. Each case
    // names its item for lookup; copy and re-report go back to the view model with the job id.
    for (const HistoryTabViewModel::ContextAction action :
         m_viewModel.contextActions(QStringList{jobID})) {
        QAction* item = menu->addAction(HistoryTabViewModel::contextActionTitle(action));
        item->setToolTip(HistoryTabViewModel::contextActionDescription(action));
        item->setStatusTip(item->toolTip());
        switch (action) {
        case HistoryTabViewModel::ContextAction::revealOutputS3Key:
            item->setObjectName(QStringLiteral("history.revealOutputS3Key"));
            // The key goes straight to the clipboard, not through the copy action.
            connect(item, &QAction::triggered, this, [this, jobID] { revealOutputS3Key(jobID); });
            break;
        case HistoryTabViewModel::ContextAction::copyJobID:
            item->setObjectName(QStringLiteral("history.copyJobID"));
            connect(item, &QAction::triggered, this,
                    [this, action, jobID] { m_viewModel.triggerContextAction(action, jobID); });
            break;
        case HistoryTabViewModel::ContextAction::reReportAsFailed:
            item->setObjectName(QStringLiteral("history.reReportAsFailed"));
            connect(item, &QAction::triggered, this,
                    [this, action, jobID] { m_viewModel.triggerContextAction(action, jobID); });
            break;
        }
    }
    return menu;
}

QString HistoryTabView::showLogTitle() {
    return QStringLiteral("Show Log");
}

// This is empty once the sheet has finished or been deleted, since both openSheet's finished
// handler and the QPointer clear m_sheet.
std::optional<QString> HistoryTabView::sheetJobID() const {
    if (m_sheet.isNull()) {
        return std::nullopt;
    }
    return m_sheet->jobID();
}

void HistoryTabView::copyToClipboard(const QString& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

void HistoryTabView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Every showing of the tab reloads; a window coming back from the
    // minimised state is not a showing of the tab.
    if (!event->spontaneous()) {
        m_viewModel.refresh();
    }
}

void HistoryTabView::showSearchText() {
    if (m_search->text() != m_viewModel.searchText()) {
        m_search->setText(m_viewModel.searchText());
    }
}

void HistoryTabView::selectionChanged() {
    if (m_restoringSelection) {
        return;
    }
    // Selecting (a click, a right-click, the arrow keys) only selects: the
    // sheet is modal and opens on an explicit activation alone.
    const QModelIndexList selected = m_table->selectionModel()->selectedRows();
    // Cleared first so an empty selection forgets the job. Only the first selected row counts, and
    // single-selection mode allows no more.
    m_selectedJobID.reset();
    if (!selected.isEmpty()) {
        m_selectedJobID = selected.constFirst().data(HistoryTableModel::jobIDRole).toString();
    }
}

void HistoryTabView::activateRow(const QModelIndex& index) {
    if (index.isValid()) {
        openSheet(index.data(HistoryTableModel::jobIDRole).toString());
    }
}

// Returning false lets the viewport still handle its own resize. Return and Enter are consumed
// here, so the table does not act on them as well.
bool HistoryTabView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_table->viewport() && event->type() == QEvent::Resize) {
        shareFileAndResult();
        return false;
    }
    if (watched == m_table && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // With no current index, activateRow does nothing.
            activateRow(m_table->currentIndex());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void HistoryTabView::widenColumns() {
    QHeaderView* header = m_table->horizontalHeader();
    auto* view = static_cast<QAbstractItemView*>(m_table);
    // first holds only on the first reset that has rows. That pass may also shrink columns to fit
    // their content; later passes only widen.
    const bool first = !m_columnsFitted && m_model->rowCount() > 0;
    for (int column = 0; column < m_model->columnCount(); ++column) {
        // Wanted width is the larger of the title and the widest cell. For example, a Date column
        // fitted at 90 stays 90 when a search leaves rows wanting 60, and widens when a row wants
        // 110.
        const int wanted =
            std::max(header->sectionSizeHint(column), view->sizeHintForColumn(column));
        // File and Result are not resized here; their running maxima feed shareFileAndResult
        // instead.
        if (column == HistoryTableModel::fileColumn) {
            m_fileWanted = std::max(m_fileWanted, wanted);
            continue;
        }
        if (column == HistoryTableModel::resultColumn) {
            m_resultWanted = std::max(m_resultWanted, wanted);
            continue;
        }
        // Fitted once to the first rows shown, then only ever wider.
        if (first || wanted > header->sectionSize(column)) {
            header->resizeSection(column, wanted);
        }
    }
    m_columnsFitted = m_columnsFitted || first;
    shareFileAndResult();
}

void HistoryTabView::shareFileAndResult() {
    QHeaderView* header = m_table->horizontalHeader();
    int others = 0;
    for (int column = 0; column < m_model->columnCount(); ++column) {
        if (column != HistoryTableModel::fileColumn && column != HistoryTableModel::resultColumn) {
            others += header->sectionSize(column);
        }
    }
    // Clamped at zero when the other columns already overflow the viewport.
    const int shared = std::max(0, m_table->viewport()->width() - others);
    const int half = shared / 2;
    // Example: viewport 800 and others 400 give shared 400 and half 200. If Result wants 300 and
    // File wants 300, the three terms are 200, 100 and the hint, so Result gets 200. If Result
    // wants 150 and File wants 300, Result gets 150. If File wants more than shared, the middle
    // term goes negative and the title hint becomes the floor.
    const int result =
        std::max({std::min(m_resultWanted, half), std::min(m_resultWanted, shared - m_fileWanted),
                  header->sectionSizeHint(HistoryTableModel::resultColumn)});
    if (result != header->sectionSize(HistoryTableModel::resultColumn)) {
        header->resizeSection(HistoryTableModel::resultColumn, result);
    }
}

void HistoryTabView::restoreSelection() {
    // A reload keeps the selected job selected when it is still listed; a job
    // filtered out stays the selection to come back to.
    if (!m_selectedJobID) {
        return;
    }
    const int row = m_model->rowOf(*m_selectedJobID);
    if (row < 0) {
        return;
    }
    // The flag makes selectionChanged ignore this programmatic select, so it cannot overwrite
    // m_selectedJobID.
    m_restoringSelection = true;
    m_table->selectionModel()->select(m_model->index(row, 0), QItemSelectionModel::ClearAndSelect |
                                                                  QItemSelectionModel::Rows);
    m_restoringSelection = false;
}

void HistoryTabView::openSheet(const QString& jobID) {
    // Only one sheet exists at a time, so any sheet already open is rejected first.
    closeSheet();
    auto* sheet = new JobLogSheet(jobID, m_logDirectory, this);
    m_sheet = sheet;
    // Dismissing the sheet leaves the selection as it is.
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        // closeSheet clears m_sheet before rejecting, and a newer sheet may already be stored
        // there. So only the sheet still recorded is cleared.
        if (m_sheet == sheet) {
            m_sheet = nullptr;
        }
        // deleteLater is used rather than delete because this runs inside the sheet's own finished
        // signal.
        sheet->deleteLater();
    });
    // open() shows the sheet window-modal and returns at once.
    sheet->open();
}

void HistoryTabView::closeSheet() {
    if (!m_sheet.isNull()) {
        JobLogSheet* sheet = m_sheet;
        // m_sheet is cleared before reject, so the finished handler finds no match and leaves
        // m_sheet alone.
        m_sheet = nullptr;
        sheet->reject();
    }
}

void HistoryTabView::revealOutputS3Key(const QString& jobID) {
    // This searches all rows, not just the filtered ones. Nothing is copied when the id is gone or
    // the job has no output key.
    for (const JobRecord& row : m_viewModel.rows()) {
        if (row.id == jobID && row.outputS3Key) {
            copyToClipboard(*row.outputS3Key);
            return;
        }
    }
}
