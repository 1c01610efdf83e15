#pragma once
// What FTP's transfers share inside the session's files (FtpTransfer.cpp, FtpUpload.cpp).
#include "remote/ftp/FtpReply.h"
#include "remote/ftp/FtpSession.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

namespace ftpdata {

// Room for a transfer's data, not cleared first: a small file or a short answer touches a page or
// two of it, where clearing a 1 MiB buffer for every file of a series had cost more than the file.
class TTransferBuffer {
public:
    explicit TTransferBuffer(std::size_t size) : data_(std::make_unique_for_overwrite<char[]>(size)), size_(size) {}
    char* data() { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<char[]> data_;
    std::size_t size_;
};

// A transfer must move at least kMinBytesPerTimeout bytes in every span of the read
// time-out; a stalled or trickling data connection is broken off at the end of its span.
class TProgressSpan {
public:
    explicit TProgressSpan(int spanMs) : span_(spanMs), end_(std::chrono::steady_clock::now() + span_) {}

    void Moved(std::size_t bytes) { moved_ += bytes; }

    // The time left in the current span; nothing when a span ended with too little moved.
    std::optional<int> Left()
    {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end_) {
            if (moved_ < kMinBytesPerTimeout)
                return std::nullopt;
            moved_ = 0;
            end_ = now + span_;
        }
        return TFtpSession::MillisecondsLeft(end_);
    }

private:
    std::chrono::milliseconds span_;
    std::chrono::steady_clock::time_point end_;
    std::size_t moved_ = 0;
};

// A reply that names a data port (PASV's or EPSV's).
inline bool IsPassiveReply(const TFtpReply& reply) { return reply.Code == 227 || reply.Code == 229; }

// A reply that ends a transfer well.
inline bool EndsTransfer(const TFtpReply& reply) { return reply.Code == 225 || reply.Code == 226 || reply.Code == 250; }

} // namespace ftpdata
