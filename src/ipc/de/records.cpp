// The record kinds of Data: Login, ChatMessage, SwitchPermission and the answers
// of file-transfer jobs. Objects only, every field required, other keys skipped.
#include <tuple>

#include "ipc/de/nested.hpp"
#include "ipc/de/payloads.hpp"

namespace ipc::de {
namespace {

// R and T are deduced from the member pointer, so a table entry needs only the key and the member.
// The name is held as a view and must outlive the table, which string literals do.
template <class R, class T>
constexpr Field<R, T> f(std::string_view name, T R::*ptr) {
  return {name, ptr};
}

using namespace ipc::data;

// A tuple rather than an array, because the members differ in type and so each entry may be a
// different Field<R, T>.
const auto kLogin = std::make_tuple(
    f("id", &Login::id), f("is_file_transfer", &Login::is_file_transfer),
    f("is_view_camera", &Login::is_view_camera), f("is_terminal", &Login::is_terminal),
    f("peer_id", &Login::peer_id), f("name", &Login::name), f("avatar", &Login::avatar),
    f("authorized", &Login::authorized), f("port_forward", &Login::port_forward),
    f("keyboard", &Login::keyboard), f("clipboard", &Login::clipboard), f("audio", &Login::audio),
    f("file", &Login::file), f("file_transfer_enabled", &Login::file_transfer_enabled),
    f("restart", &Login::restart), f("recording", &Login::recording),
    f("block_input", &Login::block_input), f("privacy_mode", &Login::privacy_mode),
    f("from_switch", &Login::from_switch));
// Counts the entries of the table, not the members of Login: dropping or adding an entry stops the
// build until 19 is changed too, but a member added to Login alone goes unnoticed here.
static_assert(std::tuple_size_v<decltype(kLogin)> == 19);
const auto kChatMessage = std::make_tuple(f("text", &ChatMessage::text));
const auto kSwitchPermission =
    std::make_tuple(f("name", &SwitchPermission::name), f("enabled", &SwitchPermission::enabled));
const auto kReadJobInitResult = std::make_tuple(
    f("id", &ReadJobInitResult::id), f("file_num", &ReadJobInitResult::file_num),
    f("include_hidden", &ReadJobInitResult::include_hidden),
    f("conn_id", &ReadJobInitResult::conn_id), f("result", &ReadJobInitResult::result));
// The block's bytes have no key: a decoded block is always empty.
const auto kFileBlockFromCM = std::make_tuple(
    f("id", &FileBlockFromCM::id), f("file_num", &FileBlockFromCM::file_num),
    f("compressed", &FileBlockFromCM::compressed), f("conn_id", &FileBlockFromCM::conn_id));
// id, file_num and conn_id recur across the job tables. Each entry carries its record in its type,
// so one copied from another table without changing the member pointer is a Field of the wrong
// record.
const auto kFileReadDone =
    std::make_tuple(f("id", &FileReadDone::id), f("file_num", &FileReadDone::file_num),
                    f("conn_id", &FileReadDone::conn_id));
const auto kFileReadError = std::make_tuple(
    f("id", &FileReadError::id), f("file_num", &FileReadError::file_num),
    f("err", &FileReadError::err), f("conn_id", &FileReadError::conn_id));
const auto kFileDigestFromCM = std::make_tuple(
    f("id", &FileDigestFromCM::id), f("file_num", &FileDigestFromCM::file_num),
    f("last_modified", &FileDigestFromCM::last_modified),
    f("file_size", &FileDigestFromCM::file_size), f("is_resume", &FileDigestFromCM::is_resume),
    f("conn_id", &FileDigestFromCM::conn_id));
const auto kAllFilesResult = std::make_tuple(
    f("id", &AllFilesResult::id), f("conn_id", &AllFilesResult::conn_id),
    f("path", &AllFilesResult::path), f("result", &AllFilesResult::result));

// The table by_name works from for a TransferResult. Positions in names are the indexes payload()
// receives, so the order of "Ok" and "Err" must stay in step with its test on i.
struct ResultNames {
  using Value = TransferResult;
  static constexpr std::array<std::string_view, 2> names{"Ok", "Err"};
  static constexpr std::string_view name_expectation = "`Ok` or `Err`";
  // Both names carry content, so the default value from unit() stands for neither of them.
  static bool has_payload(std::size_t) { return true; }
  static Value unit(std::size_t) { return {}; }
  template <class S>
  static Value payload(S& s, std::size_t i) {
    // Index 0 takes a list of integers: [0,255] becomes two bytes, while 256 is refused as an
    // invalid value for u8. Index 1 takes a string, and null is a wrong type there.
    if (i == 0) return TransferOk{byte_list(s)};
    return TransferErr{text(s)};
  }
};

}  // namespace

// Defined only in this file and not named in the explicit instantiations at the end, so a caller
// in another source file would need one added for its source type.
template <class S>
TransferResult transfer_result(S& s) {
  return by_name<ResultNames>(s);
}

// Each case must name the same record three times: as the template argument, in the text and by
// its table. The case numbers have to agree with has_payload_reader and with the tests in
// payload_direct and payload_buffered, which send here whatever they don't claim.
template <class S>
Data record_payloads(std::size_t kind, S& s) {
  switch (kind) {
    case 0: return record<Login>(s, "struct variant Data::Login", kLogin);
    case 1: return record<ChatMessage>(s, "struct variant Data::ChatMessage", kChatMessage);
    case 2:
      return record<SwitchPermission>(s, "struct variant Data::SwitchPermission",
                                      kSwitchPermission);
    case 42:
      return record<ReadJobInitResult>(s, "struct variant Data::ReadJobInitResult",
                                       kReadJobInitResult);
    case 43:
      return record<FileBlockFromCM>(s, "struct variant Data::FileBlockFromCM", kFileBlockFromCM);
    case 44: return record<FileReadDone>(s, "struct variant Data::FileReadDone", kFileReadDone);
    case 45: return record<FileReadError>(s, "struct variant Data::FileReadError", kFileReadError);
    case 46:
      return record<FileDigestFromCM>(s, "struct variant Data::FileDigestFromCM",
                                      kFileDigestFromCM);
    case 47:
      return record<AllFilesResult>(s, "struct variant Data::AllFilesResult", kAllFilesResult);
    default: fail(Fault::Unsupported);
  }
}

// The header only declares the template, so payloads.cpp links against these two instantiations. A
// further source type would need its own line here.
template Data record_payloads<TextSrc>(std::size_t, TextSrc&);
template Data record_payloads<BufSrc>(std::size_t, BufSrc&);

}  // namespace ipc::de
