/* A library for the trampoline tests: while it is being opened by a first call, it
   records the return addresses an unwinder finds on the stack, so a test can see
   that the unwinding reaches the caller through the trampoline's resolver. */
#include <stddef.h>
#include <unwind.h>

enum { MAX_FRAMES = 64 };
static void* frames[MAX_FRAMES];
static int frame_count;

static _Unwind_Reason_Code record(struct _Unwind_Context* context, void* unused) {
    (void)unused;
    if (frame_count == MAX_FRAMES) return _URC_END_OF_STACK;
    frames[frame_count++] = (void*)_Unwind_GetIP(context);
    return _URC_NO_REASON;
}

__attribute__((constructor)) static void on_open(void) { _Unwind_Backtrace(record, NULL); }

/* The addresses recorded while the library was opened. */
int vorna_lazy_probe_frames(void* const** out) {
    *out = frames;
    return frame_count;
}
