#include "levels/talk_state.h"
#include "core/core_state.h"

int32_t TalkStateInit(TalkStateParams&, int32_t) { return 0; }
void UpdateTalkState(CoreState&) {}
