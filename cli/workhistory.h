#pragma once
// What dlmx keeps of its work for the service history, as a seam: the commands tell it what
// happened, and it is there only where the history is kept (not in a build without the store,
// nor with --no-history).

#include "link/linkresult.h"
#include "record/paramblock.h"

#include <filesystem>
#include <string>

namespace mmp {

class WorkHistory
{
public:
    virtual ~WorkHistory() = default;
    // Every result the worker reports, on the main thread: a record read, written or refused,
    // an upload.
    virtual void Observe(const LinkResult& result) = 0;
    // Before an upload of this file, so that its name and digest go with its result.
    virtual void BeginUpload(const std::filesystem::path& file) = 0;
    // The upload under way: started with this many records, then one more record taken.
    virtual void UploadStarted(std::size_t recordCount) = 0;
    virtual void UploadStep() = 0;
    // After write --verify has read the record back over a new link; outcome: what dlmx said
    // of it.
    virtual void Verified(const BluetoothAddress& address, const ParamBlock& readBack, bool matches,
                          const std::string& outcome) = 0;
};

} // namespace mmp
