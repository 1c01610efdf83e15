#pragma once
// The context-menu handler of the layer: builds the extension's menu model for the selection,
// puts it into the host's menu, answers the host's questions about its entries and carries out
// the chosen one.
#include "extension/decMenu.h"
#include "extension/decShellFilesExtension.h"

#include <shobjidl.h>

#include <memory>
#include <string>
#include <vector>

class TdecShellContextMenuExtension : public TdecShellFilesExtension, public IContextMenu3 {
public:
    using TdecShellFilesExtension::Initialize;
    void Initialize() override;
    bool RegistrationCheck() const override;
    void Reset() override;

    // IUnknown, once for every interface of the object.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefObject(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseObject(); }

    // IContextMenu
    HRESULT STDMETHODCALLTYPE QueryContextMenu(HMENU menu, UINT index, UINT firstId, UINT lastId,
                                               UINT flags) override;
    HRESULT STDMETHODCALLTYPE InvokeCommand(CMINVOKECOMMANDINFO* info) override;
    HRESULT STDMETHODCALLTYPE GetCommandString(UINT_PTR offset, UINT kind, UINT* reserved, CHAR* buffer,
                                               UINT size) override;
    // IContextMenu2, IContextMenu3: no owner-drawn entries, so nothing to measure or draw.
    HRESULT STDMETHODCALLTYPE HandleMenuMsg(UINT message, WPARAM wParam, LPARAM lParam) override;
    HRESULT STDMETHODCALLTYPE HandleMenuMsg2(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

protected:
    void* FindInterface(REFIID iid) override;
    // What the extension offers for the names of a usable selection.
    virtual void BuildMenu(const std::vector<std::wstring>& names, TdecMenu& menu);
    // Carries out a chosen entry; false is a failure for the host.
    virtual bool ExecuteItem(const std::vector<std::wstring>& names, TdecMenuItem& item);
    // Whether the class builds and executes menus of its own (part of the registration check).
    virtual bool HasMenu() const { return false; }

private:
    void RebuildModel();
    TdecMenuItem* FindInvoked(const CMINVOKECOMMANDINFO& info);
    TdecMenuItem* FindByVerbOrOffset(const CMINVOKECOMMANDINFO& info);

    struct TBitmapDelete {
        void operator()(HBITMAP bitmap) const { DeleteObject(bitmap); }
    };
    using TBitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, TBitmapDelete>;

    std::unique_ptr<TdecMenu> menu_;
    // The entries' icons: the host's menu draws them for as long as it shows this object's entries.
    std::vector<TBitmap> bitmaps_;
};
