/*
 * Holds the file list's rows and their selection as a Qt table model. Append gives each path the
 * next id, and RemoveSelected drops rows without renumbering the rest, so an id keeps naming the
 * same entry while its row number shifts. Entry turns an id back into its current row and reads
 * path and selection there. Changes to the rows are wrapped in the model's begin and end calls,
 * which keep the view and the selection in step.
 */
#include "FileList.h"

#include <algorithm>

#include "PathText.h"

namespace ui {

FileList::FileList(QObject* parent) : QAbstractTableModel(parent), selection_(this) {}

// A table's cells have no children, so only the invalid root index reports entries.
int FileList::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Count(); }

int FileList::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant FileList::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= Count()) return {};
    if (index.column() != PathColumn) return role == Qt::DisplayRole ? QVariant(QString()) : QVariant();
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return rows_[static_cast<std::size_t>(index.row())].text;
        default:
            return {};
    }
}

QVariant FileList::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return section == PathColumn ? QStringLiteral("Path") : QString();
}

Qt::ItemFlags FileList::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

void FileList::Append(const std::vector<std::filesystem::path>& paths) {
    if (paths.empty()) return;
    const int first = Count();
    // Qt takes the last row inclusively: three paths added to five rows announce 5 to 7. An empty
    // list would announce a last row before the first, hence the early return.
    beginInsertRows({}, first, first + static_cast<int>(paths.size()) - 1);
    rows_.reserve(rows_.size() + paths.size());
    for (const auto& path : paths) rows_.push_back(Row{nextId_++, path, ShownPathText(path)});
    endInsertRows();
}

std::vector<int> FileList::SelectedRows() const {
    std::vector<int> rows;
    for (const QItemSelectionRange& range : selection_.selection()) {
        if (range.left() > PathColumn || range.right() < PathColumn) continue;
        for (int row = range.top(); row <= range.bottom(); ++row) rows.push_back(row);
    }
    // Ranges of one selection may overlap.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

int FileList::SelectedCount() const { return static_cast<int>(SelectedRows().size()); }

int FileList::RemoveSelected() {
    const std::vector<int> rows = SelectedRows();
    // From the bottom up, one block of neighbouring rows at a time, so the
    // rows still to be removed keep their numbers.
    auto end = rows.rbegin();
    // With rows 1, 2 and 4 selected, the first pass removes 4 and the second 1 to 2. The row
    // numbers are a copy, so the selection shrinking with each removal does not disturb the walk.
    while (end != rows.rend()) {
        const int last = *end;
        int first = last;
        ++end;
        while (end != rows.rend() && *end == first - 1) first = *end++;
        beginRemoveRows({}, first, last);
        rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
        endRemoveRows();
    }
    return static_cast<int>(rows.size());
}

void FileList::SelectAll() {
    if (rows_.empty()) return;
    selection_.select(QItemSelection(index(0, 0), index(Count() - 1, ColumnCount - 1)),
                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

std::vector<reverse::EntryId> FileList::Ids() const {
    std::vector<reverse::EntryId> ids;
    ids.reserve(rows_.size());
    for (const Row& row : rows_) ids.push_back(row.id);
    return ids;
}

int FileList::RowOf(reverse::EntryId id) const {
    const auto it = std::lower_bound(rows_.begin(), rows_.end(), id,
                                     [](const Row& row, reverse::EntryId key) { return row.id < key; });
    // The search stops at the first id not below the wanted one. With ids 1 and 3 left, looking
    // for 2 stops at 3, so the id is compared before its row is returned.
    if (it == rows_.end() || it->id != id) return -1;
    return static_cast<int>(it - rows_.begin());
}

std::optional<reverse::EntryState> FileList::Entry(reverse::EntryId id) const {
    const int row = RowOf(id);
    if (row < 0) return std::nullopt;
    return reverse::EntryState{PathAt(row), selection_.isSelected(index(row, PathColumn))};
}

}  // namespace ui
