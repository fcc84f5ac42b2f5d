// Finds the frames in the bytes a WebSocket server sends to its client (the
// HTTP upgrade answer, then unmasked frames), fed in pieces as they pass, and
// says where each frame ends in the stream: the soak's way to tell whether
// the client's TCP stack got a frame whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ovra::test {

class WsFrameScanner {
 public:
  // `frame(end, payload)`: `end` is the offset just past the frame.
  template <typename F>
  void feed(std::string_view bytes, F&& frame) {
    if (broken_) return;
    buf_.append(bytes);
    if (!upgraded_) {
      const auto end = buf_.find("\r\n\r\n");
      if (end == std::string::npos) {
        broken_ = buf_.size() > kMaxHeader;
        return;
      }
      broken_ = buf_.compare(0, 12, "HTTP/1.1 101") != 0;
      consume(end + 4);
      upgraded_ = true;
    }
    while (!broken_ && buf_.size() >= 2) {
      const auto b1 = static_cast<unsigned char>(buf_[1]);
      std::size_t header = 2;
      std::uint64_t len = b1 & 0x7f;
      if (len == 126) {
        if (buf_.size() < 4) return;
        len = (std::uint64_t{static_cast<unsigned char>(buf_[2])} << 8) | static_cast<unsigned char>(buf_[3]);
        header = 4;
      } else if (len == 127) {
        if (buf_.size() < 10) return;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[i]);
        header = 10;
      }
      if (b1 & 0x80) header += 4;  // a mask (servers send none)
      if (len > kMaxFrame) {
        broken_ = true;
        return;
      }
      if (buf_.size() < header + len) return;
      frame(base_ + header + len, std::string_view(buf_).substr(header, static_cast<std::size_t>(len)));
      consume(header + static_cast<std::size_t>(len));
    }
  }

 private:
  static constexpr std::size_t kMaxHeader = 64 * 1024;
  static constexpr std::uint64_t kMaxFrame = 64ull << 20;
  void consume(std::size_t n) {
    buf_.erase(0, n);
    base_ += n;
  }
  std::string buf_;
  std::uint64_t base_ = 0;
  bool upgraded_ = false;
  bool broken_ = false;
};

}  // namespace ovra::test
