#pragma once
// The holder of the host's selection: IShellExtInit, and the names of the selected items read
// from the host's data object.
#include "extension/decSelection.h"
#include "extension/decShellBaseExtension.h"

#include <shlobj.h>

#include <memory>
#include <string>
#include <vector>

struct TdecSelectionNames {
    std::vector<std::wstring> Names;
    bool NoVirtualItems = true;
    bool Usable() const { return NoVirtualItems && !Names.empty(); }
};

// The names in a data object, by the first reader that can read it: shell item array, shell ID
// list, CF_HDROP, file-group descriptor, file name. Items come in the data object's order.
TdecSelectionNames ReadDataObjectNames(IDataObject* data);

class TdecShellFilesExtension : public TdecShellBaseExtension, public IShellExtInit {
public:
    using TdecShellBaseExtension::Initialize;

    // IShellExtInit: takes the selection; a second call starts afresh.
    HRESULT STDMETHODCALLTYPE Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* data, HKEY programKey) override;

    void Reset() override;

protected:
    void* FindInterface(REFIID iid) override;
    bool Inited() const { return inited_; }
    TdecSelectionNames ReadSelectionNames() const { return ReadDataObjectNames(data_.Get()); }

private:
    struct TIdListFree {
        void operator()(ITEMIDLIST_ABSOLUTE* list) const { ILFree(list); }
    };
    bool inited_ = false;
    std::unique_ptr<ITEMIDLIST_ABSOLUTE, TIdListFree> folder_;
    TComPtr<IDataObject> data_;
};
