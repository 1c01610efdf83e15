#pragma once
// An owning COM interface pointer: one reference, released when it goes.
#include <unknwn.h>

#include <utility>

template <class T>
class TComPtr {
public:
    TComPtr() = default;
    // Takes a reference that the caller already holds.
    static TComPtr Adopt(T* raw)
    {
        TComPtr ptr;
        ptr.ptr_ = raw;
        return ptr;
    }
    // Adds a reference of its own.
    static TComPtr Share(T* raw)
    {
        if (raw != nullptr)
            raw->AddRef();
        return Adopt(raw);
    }
    ~TComPtr() { Reset(); }
    TComPtr(const TComPtr& other) : ptr_(other.ptr_)
    {
        if (ptr_ != nullptr)
            ptr_->AddRef();
    }
    TComPtr(TComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    TComPtr& operator=(TComPtr other) noexcept
    {
        std::swap(ptr_, other.ptr_);
        return *this;
    }

    void Reset()
    {
        if (ptr_ != nullptr)
            std::exchange(ptr_, nullptr)->Release();
    }
    T* Get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    // For functions that hand out a new reference: the old one is released first.
    T** Put()
    {
        Reset();
        return &ptr_;
    }
    void** PutVoid() { return reinterpret_cast<void**>(Put()); }

private:
    T* ptr_ = nullptr;
};
