// FS: the file-system requests, their kind table and the record of each kind.
#include <tuple>

#include "ipc/de/nested.hpp"
#include "ipc/de/payloads.hpp"

namespace ipc::de {

// Each entry a two-element array of a name and a size.
template <class S>
std::vector<fs::FileEntry> file_list(S& s) {
  // Defined outside the unnamed namespace because nested.hpp declares it and read_field_value
  // calls it for a record's list of files.
  if (s.peek() != Tok::Array) wrong_type(s, "a sequence");
  std::vector<fs::FileEntry> out;
  auto c = s.array_begin();
  while (s.array_next(c)) {
    fs::FileEntry e;
    // The callback gets the element's index: 0 is the name, 1 the size. [["a",12]] therefore gives
    // one entry named "a" with size 12, and an empty outer array gives an empty list.
    fixed_array(s, 2, "a tuple of size 2", "a tuple of size 2", [&](std::size_t i) {
      if (i == 0)
        e.name = text(s);
      else
        e.size = integer<std::uint64_t>(s, "u64");
    });
    out.push_back(std::move(e));
  }
  s.array_end(c, "a sequence");
  return out;
}

namespace {

// Deduces the record and member types from the member pointer. Each Field may thus have another
// type, which is why the tables are tuples and not arrays.
template <class R, class T>
constexpr Field<R, T> f(std::string_view name, T R::*ptr) {
  return {name, ptr};
}

using namespace ipc::fs;

// In these tables each entry ties a JSON key to a member, and the member's type selects its
// reader. Every listed key is required exactly once, in any order; unlisted keys are skipped. A
// member added to a record without an entry here keeps its value-initialised state, and its key in
// the input is ignored. The order of entries decides which missing field is reported first.
const auto kReadEmptyDirs =
    std::make_tuple(f("dir", &ReadEmptyDirs::dir), f("include_hidden", &ReadEmptyDirs::include_hidden));
const auto kReadDir =
    std::make_tuple(f("dir", &ReadDir::dir), f("include_hidden", &ReadDir::include_hidden));
const auto kRemoveDir = std::make_tuple(f("path", &RemoveDir::path), f("id", &RemoveDir::id),
                                        f("recursive", &RemoveDir::recursive));
const auto kRemoveFile = std::make_tuple(f("path", &RemoveFile::path), f("id", &RemoveFile::id),
                                         f("file_num", &RemoveFile::file_num));
const auto kCreateDir = std::make_tuple(f("path", &CreateDir::path), f("id", &CreateDir::id));
// The files member is a list with a form of its own, so this record reaches file_list through
// read_field_value.
const auto kNewWrite = std::make_tuple(
    f("path", &NewWrite::path), f("id", &NewWrite::id), f("file_num", &NewWrite::file_num),
    f("files", &NewWrite::files), f("overwrite_detection", &NewWrite::overwrite_detection),
    f("total_size", &NewWrite::total_size), f("conn_id", &NewWrite::conn_id));
const auto kCancelWrite = std::make_tuple(f("id", &CancelWrite::id));
const auto kWriteBlock =
    std::make_tuple(f("id", &WriteBlock::id), f("file_num", &WriteBlock::file_num),
                    f("data", &WriteBlock::data), f("compressed", &WriteBlock::compressed));
const auto kWriteDone = std::make_tuple(f("id", &WriteDone::id), f("file_num", &WriteDone::file_num));
const auto kWriteError = std::make_tuple(f("id", &WriteError::id),
                                         f("file_num", &WriteError::file_num), f("err", &WriteError::err));
const auto kWriteOffset =
    std::make_tuple(f("id", &WriteOffset::id), f("file_num", &WriteOffset::file_num),
                    f("offset_blk", &WriteOffset::offset_blk));
const auto kCheckDigest = std::make_tuple(
    f("id", &CheckDigest::id), f("file_num", &CheckDigest::file_num),
    f("file_size", &CheckDigest::file_size), f("last_modified", &CheckDigest::last_modified),
    f("is_upload", &CheckDigest::is_upload), f("is_resume", &CheckDigest::is_resume));
const auto kRename = std::make_tuple(f("id", &Rename::id), f("path", &Rename::path),
                                     f("new_name", &Rename::new_name));
const auto kReadFile = std::make_tuple(
    f("path", &ReadFile::path), f("id", &ReadFile::id), f("file_num", &ReadFile::file_num),
    f("include_hidden", &ReadFile::include_hidden), f("conn_id", &ReadFile::conn_id),
    f("overwrite_detection", &ReadFile::overwrite_detection));
const auto kCancelRead =
    std::make_tuple(f("id", &CancelRead::id), f("conn_id", &CancelRead::conn_id));
// The offset_blk and skip keys are both required here, even though they may look like
// alternatives: record makes no field optional.
const auto kSendConfirmForRead = std::make_tuple(
    f("id", &SendConfirmForRead::id), f("file_num", &SendConfirmForRead::file_num),
    f("skip", &SendConfirmForRead::skip), f("offset_blk", &SendConfirmForRead::offset_blk),
    f("conn_id", &SendConfirmForRead::conn_id));
const auto kReadAllFiles =
    std::make_tuple(f("path", &ReadAllFiles::path), f("id", &ReadAllFiles::id),
                    f("include_hidden", &ReadAllFiles::include_hidden),
                    f("conn_id", &ReadAllFiles::conn_id));

// "struct variant FS::<kind>" for every kind.
const std::array<std::string, 18> kExpect = [] {
  std::array<std::string, 18> a;
  // The strings are built once and live as long as the program, so the views taken from them in
  // content stay valid and no text is put together per request.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = "struct variant FS::" + std::string(kFsNames[i]);
  return a;
}();

// Describes FS to nested, which handles the envelope and calls content once the kind is known,
// with either the text or a buffered source.
struct FsT {
  using Value = ipc::FS;
  static constexpr auto& names = kFsNames;
  static constexpr std::string_view expectation = "adjacently tagged enum FS";
  template <class S>
  static Value content(S& s, std::size_t kind) {
    // kind is a position in kFsNames found by nested, so it stays in range as long as that list
    // and kExpect have the same length.
    const std::string_view e = kExpect[kind];
    // The case numbers follow the order of kFsNames. Inserting or moving a name shifts every later
    // case and must be matched here, or requests would be read as another kind.
    switch (kind) {
      case 0: return record<ReadEmptyDirs>(s, e, kReadEmptyDirs);
      case 1: return record<ReadDir>(s, e, kReadDir);
      case 2: return record<RemoveDir>(s, e, kRemoveDir);
      case 3: return record<RemoveFile>(s, e, kRemoveFile);
      case 4: return record<CreateDir>(s, e, kCreateDir);
      case 5: return record<NewWrite>(s, e, kNewWrite);
      case 6: return record<CancelWrite>(s, e, kCancelWrite);
      case 7: return record<WriteBlock>(s, e, kWriteBlock);
      case 8: return record<WriteDone>(s, e, kWriteDone);
      case 9: return record<WriteError>(s, e, kWriteError);
      case 10: return record<WriteOffset>(s, e, kWriteOffset);
      case 11: return record<CheckDigest>(s, e, kCheckDigest);
      // The one kind that is not a record: its content is the byte list itself, so it has no field
      // table and does not use e.
      case 12: return SendConfirm{byte_list(s)};
      case 13: return record<Rename>(s, e, kRename);
      case 14: return record<ReadFile>(s, e, kReadFile);
      case 15: return record<CancelRead>(s, e, kCancelRead);
      case 16: return record<SendConfirmForRead>(s, e, kSendConfirmForRead);
      // Takes index 17, the last of the 18 kinds.
      default: return record<ReadAllFiles>(s, e, kReadAllFiles);
    }
  }
  // No FS kind may omit its content. nested turns the nullopt into a missing field "c".
  static std::optional<Value> absent(std::size_t) { return std::nullopt; }
};

}  // namespace

template <class S>
Data fs_payloads(std::size_t, S& s) {
  // FS is a single kind of Data, so the index is ignored; which request it holds is decided by the
  // inner "t" that nested reads.
  return data::FS{nested<FsT>(s)};
}

// The template's body is visible only in this file, so both sources are instantiated here for
// callers elsewhere to link against.
template Data fs_payloads<TextSrc>(std::size_t, TextSrc&);
template Data fs_payloads<BufSrc>(std::size_t, BufSrc&);

ipc::FS fs_payload(BufferedValue&& v) {
  // Moved into a local because BufSrc reads from a named value, which must last until nested
  // returns.
  BufferedValue own = std::move(v);
  BufSrc s(own);
  return nested<FsT>(s);
}

// Reads just the inner FS value from the current position and does not check what follows it; that
// is left to the caller.
ipc::FS fs_payload_from_text(Reader& r) {
  TextSrc s(r);
  return nested<FsT>(s);
}

}  // namespace ipc::de
