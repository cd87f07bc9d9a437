/*
 * Turns a DirView into text for a person or JSON for scripts. The table, the picture and the JSON
 * each walk the entries in directory order and keep a running offset that grows only on live
 * entries; that offset is where an entry plays. The table and the picture first take one mark per
 * entry from entry_marks, and both bars index that list by entry number, so it must stay parallel
 * to the entries. render_dir_picture settles the scale and the bar widths before data_bar and
 * playback_bar fill in the columns.
 */
#include "picture.h"

#include <algorithm>
#include <cstdio>

#include "cli.h"

namespace kelwav {

namespace {

// None of these four may be a character that live_label returns, or a bar could no longer tell a
// live range from the others.
constexpr char kDeletedMark = '-';
constexpr char kUndoableMark = '~';
constexpr char kUncoveredMark = '.';
constexpr char kDamagedMark = '?';

// The mark of each entry: its live label, or the deleted marks.
std::vector<char> entry_marks(const std::vector<DirEntry> &entries) {
  std::vector<char> marks;
  // Counts live entries only, so deleted or damaged ones use up no letter: live, deleted, live
  // gives A, -, B.
  size_t live = 0;
  for (const auto &e : entries) {
    if (!known_status(e.status)) marks.push_back(kDamagedMark);
    else if (e.live()) marks.push_back(live_label(live++));
    else marks.push_back((e.status & kDirUndoable) ? kUndoableMark : kDeletedMark);
  }
  return marks;
}

// Column of a byte on a bar of `width` columns over `total` bytes.
size_t column_of(uint64_t byte, uint64_t total, size_t width) {
  if (total == 0) return 0;
  // The clamp keeps a byte at or past the end on the bar: on 64 columns over 1000 bytes, byte 999
  // gives 63, and byte 1000 would give 64 but is held at 63.
  return std::min<size_t>(width - 1, static_cast<size_t>(byte * width / total));
}

// Each column shows the entry that holds the byte at the column's middle. Where entries overlap,
// the first in directory order wins; a middle that no entry holds keeps the uncovered mark.
std::string data_bar(const DirView &v, const std::vector<char> &marks, size_t width) {
  std::string bar(width, kUncoveredMark);
  const uint64_t total = v.dataSize;
  for (size_t c = 0; c < width; ++c) {
    const uint64_t mid = ((2 * c + 1) * total) / (2 * width);
    for (size_t i = 0; i < v.entries.size(); ++i) {
      const auto &e = v.entries[i];
      if (mid >= e.start && mid < e.end) {
        bar[c] = marks[i];
        break;
      }
    }
  }
  // A short range still gets one column.
  for (size_t i = 0; i < v.entries.size(); ++i) {
    const auto &e = v.entries[i];
    // An empty entry has no last byte, so it must be skipped before e.end - 1 is taken.
    if (e.length() == 0 || e.start >= total) continue;
    const size_t first = column_of(e.start, total, width), last = column_of(e.end - 1, total, width);
    // With 6400 bytes on 64 columns the middles are 50, 150 and so on, so a range 60..90 is missed
    // by all of them and takes column 0 here, over the mark already there. find gives npos, larger
    // than any column, when the mark is absent.
    if (bar.find(marks[i], first) > last) bar[first] = marks[i];
  }
  return bar;
}

// Works like data_bar, but measures in playback offsets: at adds up the live lengths in front of
// an entry. playback must be the sum of all live lengths, or the marks do not fill the bar.
std::string playback_bar(const DirView &v, const std::vector<char> &marks, size_t width, uint64_t playback) {
  std::string bar(width, ' ');
  for (size_t c = 0; c < width; ++c) {
    const uint64_t mid = ((2 * c + 1) * playback) / (2 * width);
    uint64_t at = 0;
    for (size_t i = 0; i < v.entries.size(); ++i) {
      const auto &e = v.entries[i];
      if (!e.live()) continue;
      if (mid < at + e.length()) {
        bar[c] = marks[i];
        break;
      }
      at += e.length();
    }
  }
  uint64_t at = 0;
  for (size_t i = 0; i < v.entries.size(); ++i) {
    const auto &e = v.entries[i];
    if (!e.live() || e.length() == 0) continue;
    const size_t first = column_of(at, playback, width),
                 last = column_of(at + e.length() - 1, playback, width);
    if (bar.find(marks[i], first) > last) bar[first] = marks[i];
    at += e.length();
  }
  return bar;
}

std::string range_text(uint64_t from, uint64_t to, const Granularity &avg) {
  char buf[96];
  if (avg.timed())
    std::snprintf(buf, sizeof buf, "%10llu .. %-10llu (%s .. %s)", static_cast<unsigned long long>(from),
                  static_cast<unsigned long long>(to), format_duration(from, avg).c_str(),
                  format_duration(to, avg).c_str());
  else
    std::snprintf(buf, sizeof buf, "%10llu .. %-10llu", static_cast<unsigned long long>(from),
                  static_cast<unsigned long long>(to));
  return buf;
}

}  // namespace

char live_label(size_t n) {
  // sizeof counts the terminating zero, hence the - 1: entries 0 to 61 get a label of their own,
  // and from 62 on they share the star.
  static const char kLabels[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  return n < sizeof kLabels - 1 ? kLabels[n] : '*';
}

std::string status_name(uint8_t status) {
  // Tested first, so that the bits below are read only from a status the driver knows.
  if (!known_status(status)) return "damaged";
  if (status & kDirDeleted) return (status & kDirUndoable) ? "deleted, undoable" : "deleted";
  return "live";
}

std::string render_dir_table(const DirView &v) {
  std::string out;
  const std::vector<char> marks = entry_marks(v.entries);
  char line[256];
  std::snprintf(line, sizeof line, "  %4s  %-22s %-24s %10s  %s\n", "#", "status", "data bytes", "length",
                "plays at");
  out += line;
  // Playback offset of the next live entry. With live 0..100, deleted 100..300 and live 300..350,
  // the last one plays at 100 .. 150.
  uint64_t at = 0;
  for (size_t i = 0; i < v.entries.size(); ++i) {
    const auto &e = v.entries[i];
    char status[40];
    std::snprintf(status, sizeof status, "%c %s (%u)", marks[i], status_name(e.status).c_str(), e.status);
    char data[40];
    std::snprintf(data, sizeof data, "%10u .. %-10u", e.start, e.end);
    std::string plays = "-";
    if (e.live()) {
      plays = range_text(at, at + e.length(), v.time);
      at += e.length();
    }
    std::snprintf(line, sizeof line, "  %4zu  %-22s %-24s %10u  %s\n", i, status, data, e.length(),
                  plays.c_str());
    out += line;
  }
  if (v.entries.empty()) out += "  (no entries)\n";
  return out;
}

std::string render_dir_picture(const DirView &v, int width) {
  const std::vector<char> marks = entry_marks(v.entries);
  uint64_t playback = 0, maxEnd = 0;
  for (const auto &e : v.entries) {
    if (e.live()) playback += e.length();
    maxEnd = std::max<uint64_t>(maxEnd, e.end);
  }
  DirView scaled = v;
  // Entries may reach past the end of the data chunk, so the scale stretches to the furthest end.
  // The byte count printed beside the bar is still the real chunk size.
  scaled.dataSize = std::max(v.dataSize, maxEnd);
  std::string out;
  const size_t w = static_cast<size_t>(std::max(width, 8));
  if (scaled.dataSize == 0) {
    out += "  data chunk  (empty)\n";
    return out;
  }
  const std::string dbar = data_bar(scaled, marks, w);
  out += "  data chunk  |" + dbar + "|  " + plural(v.dataSize, "byte") + "\n";
  // Playback width on the data bar's scale, rounded to the nearest column: 250 of 1000 bytes on 64
  // columns gives 16. Any playback gets at least one column, and the cap at w holds when
  // overlapping entries play more bytes than the scale has.
  const size_t pw =
      playback == 0
          ? 0
          : std::max<size_t>(1, static_cast<size_t>((playback * w + scaled.dataSize / 2) / scaled.dataSize));
  const std::string pbar = pw ? playback_bar(scaled, marks, std::min(pw, w), playback) : "";
  out += "  playback    |" + pbar + "|  " + plural(playback, "byte");
  if (v.time.timed()) out += ", " + format_duration(playback, v.time);
  out += "\n";
  if (v.position) {
    const size_t col =
        playback ? std::min(pbar.size(), static_cast<size_t>(*v.position * pbar.size() / playback)) : 0;
    // The 15 blanks match the text up to and including the opening bar sign, so the caret stands
    // under its column: position 125 of 250 on 16 columns is column 8.
    out += "               " + std::string(col, ' ') + "^ position " + std::to_string(*v.position);
    if (v.time.timed()) out += " (" + format_duration(*v.position, v.time) + ")";
    out += "\n";
  }
  // The uncovered note follows the drawn bar, so a gap too narrow to hit a column's middle is not
  // mentioned.
  bool deleted = false, undoable = false, uncovered = dbar.find(kUncoveredMark) != std::string::npos;
  for (const auto &e : v.entries) {
    deleted = deleted || (known_status(e.status) && !e.live() && !(e.status & kDirUndoable));
    undoable = undoable || (known_status(e.status) && !e.live() && (e.status & kDirUndoable));
  }
  out += "  legend: A, B, ... live ranges in playback order";
  if (deleted) out += "; - deleted";
  if (undoable) out += "; ~ deleted, undo brings it back";
  if (uncovered) out += "; . in no entry (left out at close)";
  for (const auto &e : v.entries)
    if (!known_status(e.status)) {
      out += "; ? damaged (unknown status)";
      break;
    }
  out += "\n";
  return out;
}

void dir_json(Json &j, const DirView &v) {
  j.value("data_bytes", v.dataSize);
  uint64_t at = 0;
  j.begin_array("entries");
  for (size_t i = 0; i < v.entries.size(); ++i) {
    const auto &e = v.entries[i];
    j.begin_object();
    j.value("index", static_cast<uint64_t>(i));
    j.value("status", static_cast<uint64_t>(e.status));
    j.value("status_name", status_name(e.status));
    j.value("state", !known_status(e.status)     ? "damaged"
                     : e.live()                  ? "live"
                     : (e.status & kDirUndoable) ? "deleted_undoable"
                                                 : "deleted");
    j.value("start", e.start);
    j.value("end", e.end);
    j.value("length", e.length());
    if (e.live()) {
      j.value("plays_from", at);
      j.value("plays_to", at + e.length());
      at += e.length();
    } else {
      // The keys stay, as null, so every entry object has the same members.
      j.null("plays_from");
      j.null("plays_to");
    }
    j.end_object();
  }
  j.end_array();
  j.value("playback_bytes", at);
  if (v.time.timed()) j.value("playback_ms", v.time.ms_of(at));
  if (v.position) j.value("position", *v.position);
}

}  // namespace kelwav
