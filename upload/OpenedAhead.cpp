#include "upload/OpenedAhead.h"

#include <exception>
#include <system_error>
#include <utility>

TOpenedAhead::TOpenedAhead(std::vector<std::wstring> paths) : paths_(std::move(paths))
{
    if (paths_.size() > kMostFiles)
        paths_.resize(kMostFiles);
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        // No thread: the connections open every file themselves.
    }
}

TOpenedAhead::~TOpenedAhead()
{
    Stop();
    if (thread_.joinable())
        thread_.join();
}

void TOpenedAhead::Stop()
{
    std::lock_guard lock(lock_);
    stopping_ = true;
}

std::unique_ptr<TReadOnlyFile> TOpenedAhead::Take(const std::wstring& path)
{
    std::lock_guard lock(lock_);
    const auto found = opened_.find(path);
    if (found == opened_.end())
        return nullptr;
    std::unique_ptr<TReadOnlyFile> file = std::move(found->second);
    opened_.erase(found);
    return file;
}

void TOpenedAhead::Run()
{
    for (const std::wstring& path : paths_) {
        {
            std::lock_guard lock(lock_);
            if (stopping_)
                return;
        }
        std::unique_ptr<TReadOnlyFile> file;
        try {
            file = std::make_unique<TReadOnlyFile>(path);
            // Under Wine the first question about an open file is a further trip through the
            // system: asked here, where it overlaps with the login.
            file->Size();
        } catch (const std::exception&) {
            continue;  // the connection opens it again and tells what is wrong
        }
        std::lock_guard lock(lock_);
        opened_.emplace(path, std::move(file));
    }
}
