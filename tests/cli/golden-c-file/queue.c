/*
 * A fixed-size ring buffer of integers.
 */
#include <stdbool.h>
#include <stddef.h>
#include "queue.h"

#define QUEUE_SIZE 16
#define NEXT(i) (((i) + 1) % QUEUE_SIZE)   /* wraps around */
#ifndef QUEUE_DEBUG
# define QUEUE_DEBUG 0
#endif

struct queue {
    int items[QUEUE_SIZE];
    size_t head, tail;
};

static bool queue_full(const struct queue *q)
{
    /* With head 0 and tail 15, NEXT gives 0, so the queue counts as full at 15 items and one slot
       stays unused. */
    return NEXT(q->tail) == q->head;
}

bool queue_put(struct queue *q, int value)
{
    /* A full queue is left unchanged. */
    if (queue_full(q))
        return false;
    q->items[q->tail] = value;
    q->tail = NEXT(q->tail);
#if QUEUE_DEBUG
    printf("put %d\n", value);
#endif
    return true;
}
