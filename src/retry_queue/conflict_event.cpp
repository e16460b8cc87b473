/*
 * Builds the JSON of a conflict event, choosing the source of each field on its own, so one
 * payload can mix the version list with the file record.
 */
#include "retry_queue/conflict_event.h"

namespace kestro_vadu::retry_queue {

nlohmann::json conflict_payload(std::string_view file_id, std::string_view platform_host, std::string_view file_name,
                                const std::optional<api::files::VersionSummary>& versions,
                                const api::files::FileInfo& info) {
    // A field that no source fills goes out as null instead of being absent.
    nlohmann::json p = {{"fileId", file_id},     {"platformHost", platform_host}, {"fileName", file_name},
                        {"modifiedBy", nullptr}, {"modifiedAt", nullptr},         {"nextVersion", nullptr}};
    if (versions && versions->modified_by) p["modifiedBy"] = *versions->modified_by;
    if (versions && versions->modified_at)
        p["modifiedAt"] = *versions->modified_at;
    else if (info.modification)
        p["modifiedAt"] = *info.modification;
    // A list counting 3 versions gives 4, whatever the record's nb_versions says.
    if (versions)
        p["nextVersion"] = versions->version_count + 1;
    else if (info.nb_versions)
        p["nextVersion"] = *info.nb_versions + 1;
    return p;
}

}  // namespace kestro_vadu::retry_queue
