#include "remote/SessionTypes.h"

#include "platform/Text.h"

std::wstring FailureReason(const std::exception& error)
{
    if (const auto* ftp = dynamic_cast<const EFtpError*>(&error); ftp != nullptr && !ftp->ServerReply().empty())
        return Utf8ToWideLenient(ftp->ServerReply());
    return Utf8ToWideLenient(error.what());
}
