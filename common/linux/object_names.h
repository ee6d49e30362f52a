// What every named event, mutex and semaphore has in common.
//
// Names: any text of Unicode characters; case matters. The name is the
// object's file name in the user's namespace directory once encoded (letters,
// digits, '-' and '_' kept, every other UTF-8 byte written as "%XX"), which may
// be at most 255 bytes long: 255 ASCII letters, but only 28 CJK characters
// (each takes 9 bytes). A longer name fails with ERROR_FILENAME_EXCED_RANGE; a
// value that is not a character (a lone surrogate) with ERROR_INVALID_NAME.
// Unsupported: the platform's "Global\" and "Local\" prefixes have no meaning
// here: a backslash is an ordinary character, so "Local\x" and "x" are two
// objects. One namespace serves all of a user's processes (set
// SYNC_DEMOS_NAMESPACE to a directory to use another); other users never meet
// them. A name is held by one kind at a time: opening it as another kind fails
// with ERROR_INVALID_HANDLE.
//
// Lifetime: an object lives while any process holds a handle to it, as on the
// platform. A process's handles are closed when it ends, however it ends.
//
// fork: the platform has no fork. In a child, every handle from before the
// fork is refused with ERROR_INVALID_HANDLE (CloseHandle still frees it): the
// child holds nothing of its parent's, so the parent's ownerships and units
// stay the parent's. Opening the name again in the child makes it a holder of
// its own. fork followed by exec is unaffected.
//
// exec: a process that calls exec ends as a holder: its handles close, the
// mutexes its threads owned are abandoned at once, and its semaphore units
// come back as after its end (a waiter asleep on the semaphore has them
// within a few milliseconds: it sleeps in slices of 3 ms while others hold
// units and looks once the object's file reports the close, or after a
// second if that report went unseen).
#pragma once
