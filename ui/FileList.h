// The file list's entries (full paths under stable ids) and their selection,
// kept apart from the view so the list's rules can be tested without a window.
#pragma once

#include <QAbstractTableModel>
#include <QItemSelectionModel>
#include <QString>
#include <filesystem>
#include <optional>
#include <vector>

#include "reverse/ReverseHost.h"

namespace ui {

class FileList : public QAbstractTableModel {
    Q_OBJECT

public:
    // The first column holds the entry's empty caption and is hidden; the
    // second shows the full path, control characters as visible symbols.
    // The run reads the path itself (Entry, PathAt), never the shown text.
    enum Column { CaptionColumn = 0, PathColumn = 1, ColumnCount = 2 };

    explicit FileList(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The selection the list view shows and the run reads.
    QItemSelectionModel& Selection() { return selection_; }

    // Appends one entry per path at the end, in the given order; duplicates are kept.
    void Append(const std::vector<std::filesystem::path>& paths);
    // Removes every selected entry; returns how many went.
    int RemoveSelected();
    void SelectAll();

    int Count() const { return static_cast<int>(rows_.size()); }
    int SelectedCount() const;
    const std::filesystem::path& PathAt(int row) const { return rows_[static_cast<std::size_t>(row)].path; }
    reverse::EntryId IdAt(int row) const { return rows_[static_cast<std::size_t>(row)].id; }
    std::vector<reverse::EntryId> Ids() const;
    // The entry's row now, or -1 once it was removed.
    int RowOf(reverse::EntryId id) const;
    // Path and selection of the entry; nullopt once it was removed.
    std::optional<reverse::EntryState> Entry(reverse::EntryId id) const;

private:
    struct Row {
        reverse::EntryId id;
        std::filesystem::path path;
        QString text;
    };
    // Rows of the selected entries, ascending.
    std::vector<int> SelectedRows() const;

    // Ids grow with every append and rows are only appended or removed, so
    // the rows stay sorted by id and an id is found by binary search.
    std::vector<Row> rows_;
    reverse::EntryId nextId_ = 1;
    QItemSelectionModel selection_;
};

}  // namespace ui
