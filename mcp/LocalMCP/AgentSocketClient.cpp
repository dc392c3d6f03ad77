/*
 * Carries JSON-RPC messages over a Unix-domain stream socket, with a fresh connection for each
 * message and no state kept between calls. call builds the request and passes it to send, which
 * connects, writes one line and gathers bytes up to the first line feed; notify ends after the
 * write. Failures on the way are thrown as TransportError.
 */
#include "mcp/LocalMCP/AgentSocketClient.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace mcp {

std::string TransportError::describe(Kind kind, const std::string& path) {
  switch (kind) {
    case Kind::notRunning: return "nothing is listening at " + path;
    case Kind::pathTooLong: return "socket path too long: " + path;
    case Kind::closedBeforeResponse: return "the connection closed before a response arrived";
    case Kind::writeFailed: return "write failed";
    case Kind::malformedResponse: return "malformed response";
    case Kind::socketFailed: return "socket() failed";
  }
  return "socket() failed";
}

namespace {

// send may take only part of the data, so the loop moves on by what was taken: 4 of 10 bytes leave
// data + 4 and size 6.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL: a vanished peer is a write error, never SIGPIPE.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void setTimeouts(int fd, double seconds) {
  timeval tv{};
  // The whole seconds are cut off first and the rest becomes microseconds: 2.5 gives 2 and 500000.
  tv.tv_sec = static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1'000'000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

bool writeLine(int fd, std::string_view message) {
  // The emptiness test must come first, since back() needs a character. An empty message goes out
  // as a lone line feed.
  if (!message.empty() && message.back() == '\n') return writeAll(fd, message.data(), message.size());
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message).push_back('\n');
  return writeAll(fd, line.data(), line.size());
}

UniqueFd AgentSocketClient::connect() const {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw TransportError::socketFailed();
  // Set before connecting, because on Linux the send time-out also bounds a connect that waits on
  // a full backlog.
  if (timeout_) setTimeouts(fd.get(), *timeout_);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At most 103 bytes pass, so the zeroed address still ends the path with a zero.
  if (socketPath_.size() >= kSocketPathCapacity) throw TransportError::pathTooLong(socketPath_);
  std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw TransportError::notRunning(socketPath_);
  return fd;
}

std::string AgentSocketClient::send(std::string_view message) const {
  UniqueFd fd = connect();
  if (!writeLine(fd.get(), message)) throw TransportError::writeFailed();
  std::string received;
  std::vector<char> buffer(65536);
  for (;;) {
    ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw TransportError::closedBeforeResponse();  // end, error or time-out
    // Earlier bytes held no line feed, so only the new ones are searched.
    size_t searchFrom = received.size();
    received.append(buffer.data(), static_cast<size_t>(n));
    if (size_t end = received.find('\n', searchFrom); end != std::string::npos) {
      // Drops the line feed and whatever came after it.
      received.resize(end);
      return received;
    }
  }
}

void AgentSocketClient::notify(std::string_view message) const {
  UniqueFd fd = connect();
  if (!writeLine(fd.get(), message)) throw TransportError::writeFailed();
}

Json AgentSocketClient::call(const std::string& method, const Json& params, int64_t id) const {
  Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (params.is_object() && !params.empty()) request["params"] = params;
  std::string reply = send(jsonrpc::encode(request));
  // Without exceptions a parse error gives a discarded value, which is not an object, so one check
  // covers bad JSON and other JSON types. A JSON-RPC error reply is an object and is returned, not
  // thrown.
  Json decoded = Json::parse(reply, nullptr, /*allow_exceptions=*/false);
  if (!decoded.is_object()) throw TransportError::malformedResponse();
  return decoded;
}

}  // namespace mcp
