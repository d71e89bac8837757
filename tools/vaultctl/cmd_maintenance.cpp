// Archive maintenance commands that work on the open archive as a whole.
#include "cmd_handlers.h"

int cmd_sleep(archive_cmd *cmd)
{
    // An interrupt ends the wait early; the next command sees the cancel.
    (void)vrx_co_io_wait_cancelable(static_cast<uint32_t>(cmd->length * 1000));
    return 0;
}

int cmd_set(archive_cmd *cmd)
{
    for (int i = 0; i < AR_META_COUNT; i++)
        if (cmd->meta[i])
            if (int rc = archive_set_meta(main_archive, i, cmd->meta[i]))
                return rc;
    return 0;
}

int cmd_commit(archive_cmd *)
{
    return archive_commit(main_archive);
}
