// Reports of local events to the application.
#include <stdlib.h>

#include "zrpint.h"
#include "zrpmsg.h"
#include "zrptrace.h"

void zrp_user_action_send_local(ZRP_THREAD_DATA* data, int index, uint16_t event, uint32_t err) {
    ZRP_TRACE_FUNCTION("zrp_user_action_send_local");
    ZRP_TRACE("IN     data  = %p", static_cast<void*>(data));
    ZRP_TRACE("IN     index = %d", index);
    ZRP_TRACE("IN     event = %u", static_cast<unsigned>(event));
    ZRP_TRACE("IN     err   = %u", static_cast<unsigned>(err));
    // A staged index returns before anything is allocated, so no report is built or queued for it.
    if (zrp_net_is_staged(index)) {
        ZRP_TRACE("A staged connection - the application hears nothing of it");
        return;
    }
    zrp_user_action_report(data, index, event, err);
}

// Builds a local message of ZRP_LM_SIZE bytes that carries event and err, then hands the control
// block and its buffer to zrp_user_event_deliver.
void zrp_user_action_report(ZRP_THREAD_DATA* data, int index, uint16_t event, uint32_t err) {
    ZRP_MSG_CB* msg_cb = zrp_alloc_message_cb();
    // The buffer is allocated only once the control block exists; if either allocation fails, the
    // report is dropped without notice.
    uint8_t* lm = msg_cb != nullptr ? static_cast<uint8_t*>(malloc(ZRP_LM_SIZE)) : nullptr;
    if (lm == nullptr) {
        ZRP_TRACE("No memory for the report - dropped");
        free(msg_cb);
        return;
    }
    zrp_msg_fill_lm(lm, event, err);
    msg_cb->message = lm;
    msg_cb->already_processed = ZRP_LM_SIZE;
    zrp_user_event_deliver(data, msg_cb, index);
}
