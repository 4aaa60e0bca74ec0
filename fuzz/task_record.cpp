// The flattened task record from arbitrary JSON.
#include "fuzz_target.h"
#include "synology.h"
#include "utf8_text.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Builds the flattened record from the task, which may be null or any JSON value, and aborts
// unless it is an object of 23 members that writes as UTF-8, parses back, and has a numeric
// progress from 0 to 1.
void check_record(const json_value *task)
{
    json_document scratch;
    json_value record = build_flattened_task_val(scratch.GetAllocator(), task);
    if (!record.IsObject() || record.MemberCount() != 23) std::abort();
    json_text text;
    json_writer writer(text);
    record.Accept(writer);
    // The record is UTF-8 whatever the task held, and reads back.
    json_document again;
    if (!is_utf8({text.GetString(), text.GetSize()}) || !parse_answer_body(text.GetString(), text.GetSize(), again))
        std::abort();
    const json_value *progress = member(&again, "progress");
    if (!progress || !progress->IsNumber() || progress->GetDouble() < 0.0 || progress->GetDouble() > 1.0)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    json_document document;
    if (!parse_answer_body(reinterpret_cast<const char *>(data), size, document)) {
        // A body that is no JSON still yields a full record from a null task.
        check_record(nullptr);
        return 0;
    }
    // A document that is not an array is checked as one task.
    if (!document.IsArray()) {
        check_record(&document);
        return 0;
    }
    // Each element is checked, whatever its type.
    for (const auto &task : document.GetArray()) check_record(&task);
    return 0;
}
