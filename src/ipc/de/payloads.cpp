// Dispatch of the kinds with payload readers of their own to those readers.
#include "ipc/de/payloads.hpp"

#include "ipc/de/source.hpp"

namespace ipc::de {

// Kinds are grouped by area, and whatever no test catches goes to record_payloads, where an
// unlisted kind such as 3 ends in Fault::Unsupported.
Data payload_direct(std::size_t kind, Reader& r) {
  TextSrc s(r);
  if (kind == 16) return fs_payloads(kind, s);
  if (kind == 23 || kind == 24 || kind == 25) return input_payloads(kind, s);
  if (kind == 20 || kind == 26 || kind == 31 || kind == 58) return control_payloads(kind, s);
  return record_payloads(kind, s);
}

Data payload_buffered(std::size_t kind, BufferedValue&& v) {
  // BufSrc keeps only a pointer and moves strings out, so the value needs an owner here that
  // outlives s.
  BufferedValue own = std::move(v);
  BufSrc s(own);
  if (kind == 16) return fs_payloads(kind, s);
  if (kind == 23 || kind == 24 || kind == 25) return input_payloads(kind, s);
  if (kind == 20 || kind == 26 || kind == 31 || kind == 58) return control_payloads(kind, s);
  return record_payloads(kind, s);
}

}  // namespace ipc::de
