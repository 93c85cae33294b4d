/*
 * Runs one message through each administration record coder and counts how many accept it.
 * Message::run decodes the header and then the body over a fresh stream, checks the encoding
 * estimate when one is given, and hands an accepted record to a release function chosen per
 * record: a type-specific free routine, a free pass of the coder built by freePass, or a lambda
 * for records held as a pointer, a string or a counted list. estimator and freePass adapt plain
 * function pointers to the std::function parameters run takes. Records given no estimator are only
 * decoded and released.
 */
#include "tests/support/records_decode_admin.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "shared/libxdr/zor_records_admin.h"
#include "shared/libxdr/zor_release.h"
#include "tests/support/xdr_support.h"

namespace {

class Message {
  public:
    Message(const uint8_t *data, size_t size) : bytes_(data, data + size) {}

    // Decodes header and body; on success checks the estimate (when given) and
    // releases the record with `release`. 1 when the coder accepted the body.
    template <class T>
    int run(zor_coder_t<T> coder, const std::function<int(T *)> &estimate,
            const std::function<void(T *)> &release, const char *what) {
        // Value-initialised, so a rejected decode leaves the record zeroed where the coder did not
        // reach it; T is always named explicitly at the call sites, since a lambda cannot deduce
        // it.
        T record{};
        XDR xdrs;
        xdrmem_create(&xdrs, reinterpret_cast<char *>(bytes_.data()),
                      static_cast<u_int>(bytes_.size()), XDR_DECODE);
        // The header lives only in this call; no release function receives it.
        zor_msghdr header{};
        bool ok = xdr_header(&xdrs, &header) && coder(&xdrs, &record, &header);
        xdr_destroy(&xdrs);
        if (!ok) return 0;
        // Passing nullptr as the estimate gives an empty std::function, which skips the check
        // while still decoding and releasing.
        if (estimate) mustFitEstimate(&record, coder, estimate(&record), what);
        // Release runs only for accepted records; a rejected body returns 0 before it.
        release(&record);
        return 1;
    }

  private:
    std::vector<uint8_t> bytes_;
};

template <class T>
std::function<int(T *)> estimator(int (*fn)(const T *)) {
    // The adapter takes T * and passes it where the estimate function expects const T *.
    return [fn](T *record) { return fn(record); };
}

template <class T>
std::function<void(T *)> freePass(zor_coder_t<T> coder) {
    // The coder's free pass, run with a null header.
    return [coder](T *record) { xdr_freeRecord(coder, record, nullptr); };
}

}  // namespace

int decodeAdminRecordMessage(const uint8_t *data, size_t size) {
    Message m(data, size);
    int n = 0;
    // The same record type is decoded by a plain and an extended coder, each with its own estimate
    // and free routine.
    n += m.run<zor_consumer_prop_t>(xdr_zor_consumer_prop, estimator(xdrlen_zor_consumer_prop),
                                    zor_free_consumer_prop, "consumer");
    n += m.run<zor_consumer_prop_t>(xdr_zor_consumer_prop_ext,
                                    estimator(xdrlen_zor_consumer_prop_ext),
                                    zor_free_consumer_prop_ext, "extended consumer");
    n += m.run<zor_user_t>(xdr_zor_user, estimator(xdrlen_zor_user), zor_free_user, "user");
    n += m.run<zor_userinfo_reply_t>(xdr_zor_userinfo_reply, estimator(xdrlen_zor_userinfo_reply),
                                     zor_free_userinfo_reply, "user list");
    n += m.run<zor_role_t>(xdr_zor_role, estimator(xdrlen_zor_role), zor_free_role, "role");
    n += m.run<zor_permission_t>(xdr_zor_permission, estimator(xdrlen_zor_permission),
                                 zor_free_permission, "permission");
    n += m.run<zor_rbac_role_t>(xdr_zor_rbac_role, estimator(xdrlen_zor_rbac_role),
                                zor_free_rbac_role, "rbac role");
    n += m.run<zor_permissioninfo_reply_t>(xdr_zor_permissioninfo_reply,
                                           estimator(xdrlen_zor_permissioninfo_reply),
                                           zor_free_permissioninfo_reply, "permission list");
    n += m.run<zor_rbacroleinfo_reply_t>(xdr_zor_rbacroleinfo_reply,
                                         estimator(xdrlen_zor_rbacroleinfo_reply),
                                         zor_free_rbacroleinfo_reply, "rbac role list");
    n += m.run<zor_rbacreq_t>(xdr_zor_rbacreq, estimator(xdrlen_zor_rbacreq), zor_free_rbacreq,
                              "rbac request");
    n += m.run<zor_userlist_t>(xdr_zor_userlist_t, estimator(xdrlen_zor_userlist_t),
                               zor_free_userlist_t, "name list");
    // The list is released through its entries and count, not through a free pass of its coder.
    n += m.run<zor_consumerhosts_list_t>(
        xdr_consumerhosts_list, nullptr,
        [](zor_consumerhosts_list_t *l) { zor_free_consumerhosts(l->entries, l->count); },
        "hosts per consumer");
    n += m.run<zor_hostgroupconf_t>(xdr_zor_hostgroupconf, estimator(xdrlen_zor_hostgroupconf),
                                    freePass(xdr_zor_hostgroupconf), "resource group");
    n += m.run<zor_hostgroupinfo_t>(xdr_zor_hostgroupinfo, estimator(xdrlen_zor_hostgroupinfo),
                                    freePass(xdr_zor_hostgroupinfo), "resource group info");
    n += m.run<zor_hostgroupinfo_list_t>(
        xdr_zor_hostgroupinfo_list, nullptr,
        [](zor_hostgroupinfo_list_t *l) { zor_free_hostgroupinfo_list(l->infos, l->count); },
        "resource group list");
    // Here T is itself a pointer: the coder allocates the request, so the estimate and release
    // dereference it, clearing the members before freeing the struct.
    n += m.run<zor_debugreq_t *>(
        xdr_zor_debugreq, [](zor_debugreq_t **r) { return xdrlen_zor_debugreq(*r); },
        [](zor_debugreq_t **r) {
            zor_clear_debugreq(*r);
            free(*r);
        },
        "debug request");
    n += m.run<zor_policy_params_t>(xdr_zor_policy_params, nullptr, freePass(xdr_zor_policy_params),
                                    "policy parameters");
    n +=
        m.run<zor_activatehostreq_t>(xdr_zor_activatehostreq, estimator(xdrlen_zor_activatehostreq),
                                     zor_free_activatehostreq, "host activation");
    n += m.run<zor_metadata_info_t>(xdr_zor_metadata_info, estimator(xdrlen_zor_metadata_info),
                                    zor_free_metadata_info, "metadata entry");
    n += m.run<zor_metadata_req_t>(xdr_zor_metadata_req, estimator(xdrlen_zor_metadata_req),
                                   zor_free_metadata_req, "metadata request");
    n += m.run<zor_metadata_reply_t>(xdr_zor_metadata_reply, estimator(xdrlen_zor_metadata_reply),
                                     zor_free_metadata_reply, "metadata reply");
    // A plain int owns nothing, so its release does nothing.
    n += m.run<int>(
        xdr_zor_consumertreereq, estimator(xdrlen_zor_consumertreereq), [](int *) {},
        "consumer tree request");
    // The request is a single string: its estimate takes the string and release frees it.
    n += m.run<char *>(
        xdr_zor_resplanreq, [](char **name) { return xdrlen_zor_resplanreq(*name); },
        [](char **name) { free(*name); }, "resource plan request");
    n += m.run<char *>(
        xdr_zor_csmtree_reply, nullptr, [](char **text) { free(*text); }, "tree text");
    n += m.run<zor_setcsmtree_t>(xdr_zor_setcsmtree, nullptr, freePass(xdr_zor_setcsmtree),
                                 "resource plan");
    n += m.run<zor_stringpair_t>(xdr_zor_stringpair, nullptr, freePass(xdr_zor_stringpair),
                                 "string pair");
    // Twenty-six coders run, so the result is between 0 and 26.
    return n;
}
