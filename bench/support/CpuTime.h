#pragma once

// CPU seconds (user + system) from getrusage(2).
struct CpuTime {
    // This process, all its threads.
    static double self();
    // Children that have ended and been reaped: read before and after one
    // child's run while no other child ends, it is that child's CPU time.
    static double children();
};
