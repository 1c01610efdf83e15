#pragma once
// One owner for every kind of Windows handle: closes it once, moves, never copies. A kind is
// told by its traits: the handle's type, the value that means "none" and how it is closed.
#include <windows.h>
#include <wincrypt.h>

#include <utility>

template <class Traits>
class TOwned {
public:
    using THandle = typename Traits::THandle;

    TOwned() = default;
    explicit TOwned(THandle handle) : handle_(handle) {}
    ~TOwned() { Reset(); }
    TOwned(TOwned&& other) noexcept : handle_(std::exchange(other.handle_, Traits::None())) {}
    TOwned& operator=(TOwned&& other) noexcept
    {
        if (this != &other)
            Reset(std::exchange(other.handle_, Traits::None()));
        return *this;
    }
    TOwned(const TOwned&) = delete;
    TOwned& operator=(const TOwned&) = delete;

    THandle Get() const { return handle_; }
    explicit operator bool() const { return handle_ != Traits::None(); }
    // For a call that hands a new handle out through a pointer: the one held is closed first.
    THandle* Put()
    {
        Reset();
        return &handle_;
    }
    THandle Release() { return std::exchange(handle_, Traits::None()); }
    void Reset(THandle handle = Traits::None())
    {
        if (handle_ != Traits::None())
            Traits::Close(handle_);
        handle_ = handle;
    }

private:
    THandle handle_ = Traits::None();
};

// A kernel object (process, thread, event): none is null.
struct TKernelTraits {
    using THandle = HANDLE;
    static THandle None() { return nullptr; }
    static void Close(THandle handle) { CloseHandle(handle); }
};
using TKernelHandle = TOwned<TKernelTraits>;

// A file opened by CreateFileW: none is INVALID_HANDLE_VALUE.
struct TFileTraits {
    using THandle = HANDLE;
    static THandle None() { return INVALID_HANDLE_VALUE; }
    static void Close(THandle handle) { CloseHandle(handle); }
};
using TFileHandle = TOwned<TFileTraits>;

// A search of FindFirstFileW.
struct TFindTraits {
    using THandle = HANDLE;
    static THandle None() { return INVALID_HANDLE_VALUE; }
    static void Close(THandle handle) { FindClose(handle); }
};
using TFindHandle = TOwned<TFindTraits>;

// Memory that the system handed out with LocalAlloc.
struct TLocalTraits {
    using THandle = void*;
    static THandle None() { return nullptr; }
    static void Close(THandle memory) { LocalFree(memory); }
};
using TLocalMemory = TOwned<TLocalTraits>;

// The CryptoAPI's certificate stores, certificates and chains.
struct TCertStoreTraits {
    using THandle = HCERTSTORE;
    static THandle None() { return nullptr; }
    static void Close(THandle store) { CertCloseStore(store, 0); }
};
using TCertStore = TOwned<TCertStoreTraits>;

struct TCertContextTraits {
    using THandle = PCCERT_CONTEXT;
    static THandle None() { return nullptr; }
    static void Close(THandle certificate) { CertFreeCertificateContext(certificate); }
};
using TCertContext = TOwned<TCertContextTraits>;

struct TCertChainTraits {
    using THandle = PCCERT_CHAIN_CONTEXT;
    static THandle None() { return nullptr; }
    static void Close(THandle chain) { CertFreeCertificateChain(chain); }
};
using TCertChain = TOwned<TCertChainTraits>;
