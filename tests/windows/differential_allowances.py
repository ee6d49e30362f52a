"""Where the Linux layer's documented rules differ from the platform's, as the
differential run allows them, each as narrowly as its rule: when it applies,
and what the driver does there so that both systems go on from one state; or,
where they cannot, that the sequence ends there, agreeing so far.

A rule of the layer that is not here is not allowed: the run reports it."""

from dataclasses import dataclass
from typing import Callable

from call_sequences import ENDS

# Each begins with the rule's name, which a run's summary counts.
SEMAPHORE_GIVEBACK = (
    "semaphore give-back: semaphores.h: a process that ends, or closes its last handle, "
    "holding units of a semaphore used lock-style gives them back; on the platform another "
    "process releases them")
MUTEX_CLOSE = (
    "mutex abandoned at close: mutexes.h: the owning thread's close of its process's last "
    "handle abandons the mutex; on the platform the owner's thread ends, which abandons it")
_CHOICE = ("neither system promises which of several sleepers on one object a release goes "
           "to, and the two chose differently")
SLEEPER_CHOICE = (f"sleeper choice, sequence ended: {_CHOICE}; they no longer share one "
                  "state, so the sequence ends")
SLEEPER_SWAP = (f"sleeper choice, threads swapped: {_CHOICE}, between two threads of one "
                "process that own no mutex, which swap parts on the layer from here on")


@dataclass
class Adjustment:
    """What each system does after a step so that both go on from one state."""
    why: str
    name: str  # the object
    wakes: int  # how many sleepers it releases on the platform
    platform: Callable  # (system) -> its answers
    layer: Callable
    apply: Callable  # (world): the platform's state after it


def adjustments(world, step):
    """Those of `step`, worked out before it runs."""
    ending = step.process if step.verb in ENDS else -1
    found = []
    for name, units in world.givebacks(step):
        asleep = world.sleepers_on(name, besides=ending)
        found.append(Adjustment(
            f"{SEMAPHORE_GIVEBACK} ({units} of {name})", name, min(units, len(asleep)),
            lambda system, name=name, units=units: system.give_back(name, units, []),
            lambda system, name=name, units=units, asleep=bool(asleep):
                system.give_back(name, units, asleep),
            lambda world, name=name, units=units: world.apply_giveback(name, units)))
    name = world.abandoned_at_close(step)
    if name is not None:
        found.append(Adjustment(
            f"{MUTEX_CLOSE} ({name})", name, min(1, len(world.sleepers_on(name))),
            lambda system: [system.end_worker(step.process, step.worker)],
            lambda system: [],
            lambda world: world.forget_worker(step.process, step.worker)))
    return found


def refused(world, step):
    """Why `step` is left out: where no adjustment can make the platform follow
    the layer (a close that abandons one mutex on the layer while the closing
    thread owns another, which the end of its thread would abandon too; a
    semaphore's close whose give-back only the closing process's own sleepers
    can take, which no other process could follow on the platform), or where
    the layer's answers after it are a finding still open."""
    name = world.abandoned_at_close(step)
    if name is not None and world.owns_other_mutex(step.process, step.worker, name):
        return "the thread owns another mutex, which its end would abandon too"
    if world.gives_back_to_own_sleepers_only(step):
        return "the give-back reaches only the process's own sleepers"
    return ""


def sleeper_choice(world, sleepers, windows_woken, linux_woken):
    """The allowance, when the systems released as many sleepers, whose waits
    returned alike, all asleep on one object, but not the same ones: its text,
    and the two workers of one process that swap parts on the layer, where
    they can (the one the platform released, then the layer's), else None."""
    if len(windows_woken) != len(linux_woken) or \
            sorted(windows_woken.values()) != sorted(linux_woken.values()):
        return "", None
    names = {name for number, worker, name in sleepers
             if (number, worker) in windows_woken or (number, worker) in linux_woken}
    if len(names) != 1:
        return "", None
    name = names.pop()
    platform_only = set(windows_woken) - set(linux_woken)
    layer_only = set(linux_woken) - set(windows_woken)
    if len(platform_only) == 1:
        (number, first), (other, second) = platform_only.pop(), layer_only.pop()
        if number == other and not world.owns_mutex(number, first) and \
                not world.owns_mutex(number, second):
            return f"{SLEEPER_SWAP} ({name})", (number, first, second)
    return f"{SLEEPER_CHOICE} ({name})", None
