// Scripts a ScriptedKernel to answer the allocation and container calls of a
// client that runs containers: starts (alone or in a chunk) get new container
// ids or a chosen status, signals a chosen status; releases, reallocations,
// frees, metadata and unblocks are answered and recorded.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/scripted_kernel.h"

struct StartRecord {
    std::string allocId, host, name;
    std::vector<std::string> env;
};

struct ReleaseRecord {
    std::string allocId;
    int flags;
    std::vector<std::pair<std::string, int>> hosts;
};

class ContainerKernel {
  public:
    explicit ContainerKernel(ScriptedKernel &kernel);

    // Status of a start; 0 gives the next id "c1", "c2", ...
    std::function<int(const StartRecord &)> startStatus;
    // Status of a signal to a container id.
    std::function<int(const std::string &)> signalStatus;
    // Status of a realloc, release and metadata write.
    int reallocStatus = 0;
    int releaseStatus = 0;
    int setMetadataStatus = 0;
    // The last replies of each chunk left out, as a broken kernel would.
    int chunkRepliesLost = 0;

    std::vector<StartRecord> starts();
    std::vector<std::string> signals();
    std::vector<ReleaseRecord> releases();
    std::vector<std::pair<int, int>> reallocs();  // min, max
    std::vector<std::string> frees();
    std::vector<std::string> unblocked();
    int chunks();  // chunk requests received
    // Metadata texts by allocation id, as written and as handed out.
    std::map<std::string, std::string> metadata();
    void setMetadata(const std::string &allocId, const std::string &text);
    void clear();

  private:
    // One reply message (header and body) for an inner or a whole request.
    std::string answerOne(int opcode, const std::string &body);

    std::mutex mutex_;
    int nextId_ = 1;
    int chunks_ = 0;
    std::vector<StartRecord> starts_;
    std::vector<std::string> signals_;
    std::vector<ReleaseRecord> releases_;
    std::vector<std::pair<int, int>> reallocs_;
    std::vector<std::string> frees_;
    std::vector<std::string> unblocked_;
    std::map<std::string, std::string> metadata_;
};
