/*
 * A fake kernel that answers container and allocation requests sent to a ScriptedKernel and
 * records what each request asked for. The constructor registers one handler per opcode. Single
 * requests go straight to answerOne; a chunk request is split into its inner messages, each
 * answered by answerOne and joined into one acknowledgement. answerOne decodes the body, appends a
 * record under mutex_, and builds a reply whose status comes from the public status fields or
 * callbacks. Tests read the records through accessors that return copies under the same lock, and
 * clear empties them between steps.
 */
#include "tests/support/container_kernel.h"

#include <cstring>

#include "shared/libxdr/zor_opcodes.h"
#include "shared/libxdr/zor_records_admin.h"
#include "shared/libxdr/zor_records_alloc.h"
#include "shared/libxdr/zor_records_client.h"
#include "shared/libxdr/zor_release.h"

namespace {

// Decodes a body with a coder into a record the caller then frees.
template <class T>
bool decode(zor_coder_t<T> coder, const std::string &body, T *record, zor_msghdr header) {
    // xdrmem_create needs a writable buffer, so a copy of the const body is decoded.
    std::string copy = body;
    XDR xdrs;
    xdrmem_create(&xdrs, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
    bool ok = coder(&xdrs, record, &header);
    xdr_destroy(&xdrs);
    return ok;
}

zor_msghdr plainHeader() {
    zor_msghdr h;
    zor_initheader(&h);
    return h;
}

// Each handler sends back the whole reply message it built.
KernelAnswer sendAll(const std::string &bytes) {
    return {KernelAnswer::Send, bytes};
}

}  // namespace

ContainerKernel::ContainerKernel(ScriptedKernel &kernel) {
    // Each opcode gets a handler that answers one message with one reply.
    auto simple = [this](int opcode) {
        return
            [this, opcode](const ReceivedMessage &m) { return sendAll(answerOne(opcode, m.body)); };
    };
    for (int op : {ZOR_START_CONTAINER, ZOR_SIGNAL_CONTAINER, ZOR_RELEASE_REQ, ZOR_REALLOC_REQ,
                   ZOR_ALLOC_FREE, ZOR_SET_METADATA_REQ, ZOR_GET_METADATA_REQ, ZOR_WHITELIST})
        kernel.on(op, simple(op));
    kernel.on(ZOR_CHUNK_REQ, [this](const ReceivedMessage &m) {
        {
            // The counter is locked in its own scope because answerOne takes the same
            // non-recursive mutex, and holding it here would deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            chunks_++;
        }
        std::vector<std::string> replies;
        size_t at = 0;
        // The loop stops when less than a header's bytes remain, a header fails to decode, or its
        // length is negative. Two inner starts with 40-byte bodies take 28+40+28+40 = 136 bytes
        // and yield two replies.
        while (at + ZOR_MSGHDR_SIZE <= m.body.size()) {
            zor_msghdr inner;
            std::string head = m.body.substr(at, ZOR_MSGHDR_SIZE);
            XDR hx;
            xdrmem_create(&hx, head.data(), ZOR_MSGHDR_SIZE, XDR_DECODE);
            bool ok = xdr_header(&hx, &inner);
            xdr_destroy(&hx);
            if (!ok || inner.length < 0) break;
            at += ZOR_MSGHDR_SIZE;
            // substr stops at the end of the body, so a length past the end gives a short body,
            // and the next check ends the loop.
            std::string body = m.body.substr(at, static_cast<size_t>(inner.length));
            at += static_cast<size_t>(inner.length);
            replies.push_back(answerOne(inner.opcode, body));
        }
        std::string all;
        // With 3 replies and chunkRepliesLost = 1 only the first 2 are sent; a value of 3 or more
        // sends an empty acknowledgement.
        int left = static_cast<int>(replies.size()) - chunkRepliesLost;
        for (int i = 0; i < left; i++) all += replies[static_cast<size_t>(i)];
        return sendAll(kernelMessage(ZOR_CHUNK_REQ_ACK, all));
    });
}

std::string ContainerKernel::answerOne(int opcode, const std::string &body) {
    // Held for the whole answer, so startStatus and signalStatus run under the lock and must not
    // call this object's accessors.
    std::lock_guard<std::mutex> lock(mutex_);
    zor_msghdr h = plainHeader();
    switch (opcode) {
        case ZOR_START_CONTAINER: {
            zor_container_start_req_t *req = nullptr;
            StartRecord rec;
            // A start is recorded even when its body does not decode, as an empty record; null
            // strings become empty ones.
            if (decode(xdr_zor_container_start_req, body, &req, h) && req) {
                rec.allocId = req->allocId ? req->allocId : "";
                rec.host = req->host ? req->host : "";
                rec.name = req->name ? req->name : "";
                for (int i = 0; req->spec && i < req->spec->envCount; i++)
                    rec.env.emplace_back(req->spec->env[i] ? req->spec->env[i] : "");
            }
            zor_free_container_start_req(req);
            starts_.push_back(rec);
            int status = startStatus ? startStatus(rec) : 0;
            // A refused start gets an empty body with the status and uses no id, so the next
            // accepted start still gets the next number.
            if (status != 0) return kernelMessage(ZOR_START_CONTAINER_ACK, "", status);
            std::string id = "c" + std::to_string(nextId_++);
            // The reply points into the local id string, which stays alive until kernelBody has
            // encoded it.
            zor_container_start_reply_t reply{id.data(), 0, 0, 0};
            zor_container_start_reply_t *p = &reply;
            return kernelMessage(ZOR_START_CONTAINER_ACK,
                                 kernelBody(xdr_zor_container_start_reply, &p));
        }
        case ZOR_SIGNAL_CONTAINER: {
            zor_container_signal_req_t *req = nullptr;
            std::string id;
            if (decode(xdr_zor_container_signal_req, body, &req, h) && req && req->containerId)
                id = req->containerId;
            zor_free_container_signal_req(req);
            signals_.push_back(id);
            int status = signalStatus ? signalStatus(id) : 0;
            if (status != 0) return kernelMessage(ZOR_SIGNAL_CONTAINER_ACK, "", status);
            zor_container_signal_reply_t reply{id.data()};
            zor_container_signal_reply_t *p = &reply;
            return kernelMessage(ZOR_SIGNAL_CONTAINER_ACK,
                                 kernelBody(xdr_zor_container_signal_reply, &p));
        }
        case ZOR_RELEASE_REQ: {
            zor_releasereq_t req{};
            ReleaseRecord rec{"", 0, {}};
            if (decode(xdr_zor_releasereq, body, &req, h)) {
                rec.allocId = req.allocId ? req.allocId : "";
                rec.flags = req.flags;
                // Each released host is recorded with its slot count, in the order sent.
                for (int i = 0; i < req.count && req.hosts; i++)
                    rec.hosts.emplace_back(req.hosts[i].host ? req.hosts[i].host : "",
                                           req.hosts[i].slots);
            }
            xdr_freeRecord(xdr_zor_releasereq, &req, &h);
            releases_.push_back(rec);
            // The release is recorded even when releaseStatus refuses it.
            return kernelMessage(ZOR_RELEASE_REQ_REPLY, "", releaseStatus);
        }
        case ZOR_REALLOC_REQ: {
            zor_reallocreq_t req{};
            // Only a decoded request is recorded, as its min and max.
            if (decode(xdr_zor_reallocreq, body, &req, h)) reallocs_.emplace_back(req.min, req.max);
            xdr_freeRecord(xdr_zor_reallocreq, &req, &h);
            return kernelMessage(ZOR_REALLOC_REQ_REPLY, "", reallocStatus);
        }
        case ZOR_ALLOC_FREE: {
            std::string copy = body;
            XDR xdrs;
            xdrmem_create(&xdrs, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
            char *id = nullptr;
            // The free request body is a single XDR string, the allocation id.
            if (xdr_string2(&xdrs, &id) && id) frees_.emplace_back(id);
            xdr_destroy(&xdrs);
            free(id);
            return kernelMessage(ZOR_ALLOC_FREE_ACK);
        }
        case ZOR_WHITELIST: {
            std::string copy = body;
            XDR xdrs;
            xdrmem_create(&xdrs, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
            char *id = nullptr;
            zor_userlist_t list{};
            // The body holds an id string followed by a user list; names are recorded only when
            // both decode, and the id itself is not kept.
            if (xdr_string2(&xdrs, &id) && xdr_zor_userlist_t(&xdrs, &list, &h))
                for (int i = 0; i < list.count && list.names; i++)
                    unblocked_.emplace_back(list.names[i] ? list.names[i] : "");
            xdr_destroy(&xdrs);
            free(id);
            xdr_freeRecord(xdr_zor_userlist_t, &list, &h);
            return kernelMessage(ZOR_WHITELIST_ACK);
        }
        case ZOR_SET_METADATA_REQ: {
            zor_metadata_req_t req{};
            // Entries are stored only when writes are accepted, so a refused write leaves the
            // metadata as it was; a repeated key keeps the last value.
            if (decode(xdr_zor_metadata_req, body, &req, h) && setMetadataStatus == 0)
                for (int i = 0; i < req.count && req.entries; i++)
                    if (req.entries[i].key)
                        metadata_[req.entries[i].key] =
                            req.entries[i].value ? req.entries[i].value : "";
            xdr_freeRecord(xdr_zor_metadata_req, &req, &h);
            return kernelMessage(ZOR_SET_METADATA_ACK, "", setMetadataStatus);
        }
        case ZOR_GET_METADATA_REQ: {
            zor_metadata_req_t req{};
            std::vector<std::string> keys, values;
            // Keys with no stored text are left out of the reply rather than sent empty.
            if (decode(xdr_zor_metadata_req, body, &req, h))
                for (int i = 0; i < req.count && req.entries; i++)
                    if (req.entries[i].key && metadata_.count(req.entries[i].key)) {
                        keys.emplace_back(req.entries[i].key);
                        values.push_back(metadata_[req.entries[i].key]);
                    }
            xdr_freeRecord(xdr_zor_metadata_req, &req, &h);
            std::vector<zor_metadata_info_t> entries;
            for (size_t i = 0; i < keys.size(); i++)
                entries.push_back({keys[i].data(), values[i].data()});
            zor_metadata_reply_t reply{static_cast<int>(entries.size()), entries.data()};
            return kernelMessage(ZOR_GET_METADATA_ACK, kernelBody(xdr_zor_metadata_reply, &reply));
        }
    }
    // Any opcode not handled above, including one inside a chunk, gets the next opcode as its
    // reply with status 1.
    return kernelMessage(opcode + 1, "", 1);
}

std::vector<StartRecord> ContainerKernel::starts() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each accessor returns a copy, so a test can read it while handler threads keep appending.
    return starts_;
}
std::vector<std::string> ContainerKernel::signals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return signals_;
}
std::vector<ReleaseRecord> ContainerKernel::releases() {
    std::lock_guard<std::mutex> lock(mutex_);
    return releases_;
}
std::vector<std::pair<int, int>> ContainerKernel::reallocs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reallocs_;
}
std::vector<std::string> ContainerKernel::frees() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frees_;
}
std::vector<std::string> ContainerKernel::unblocked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return unblocked_;
}
int ContainerKernel::chunks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return chunks_;
}
std::map<std::string, std::string> ContainerKernel::metadata() {
    std::lock_guard<std::mutex> lock(mutex_);
    return metadata_;
}
void ContainerKernel::setMetadata(const std::string &allocId, const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    metadata_[allocId] = text;
}
// The id counter and the stored metadata are kept, so ids stay unique across clear and written
// metadata can still be read.
void ContainerKernel::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    starts_.clear();
    signals_.clear();
    releases_.clear();
    reallocs_.clear();
    frees_.clear();
    unblocked_.clear();
    chunks_ = 0;
}
