#pragma once
// Answers the message boxes of a caption that appear while it lives, as a user would, and keeps
// their texts: a thread watches for them, reads the text and presses the given button.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TMessageBoxAnswerer {
public:
    TMessageBoxAnswerer(const wchar_t* caption, int button) : caption_(caption), button_(button)
    {
        thread_ = std::thread([this] { Watch(); });
    }
    ~TMessageBoxAnswerer()
    {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::wstring> Texts()
    {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    std::vector<HWND> Owners()
    {
        std::lock_guard lock(mutex_);
        return owners_;
    }

private:
    void Watch()
    {
        HWND answered = nullptr;
        while (!stop_) {
            HWND box = FindWindowW(L"#32770", caption_.c_str());
            if (box != nullptr && box != answered && IsWindowVisible(box)) {
                wchar_t text[1024] = {};
                GetDlgItemTextW(box, 0xFFFF, text, 1024);  // a message box's static text
                {
                    std::lock_guard lock(mutex_);
                    texts_.push_back(text);
                    owners_.push_back(GetWindow(box, GW_OWNER));
                }
                PostMessageW(box, WM_COMMAND, static_cast<WPARAM>(button_), 0);
                answered = box;
            }
            Sleep(10);
        }
    }

    std::wstring caption_;
    int button_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::wstring> texts_;
    std::vector<HWND> owners_;
    std::thread thread_;
};
