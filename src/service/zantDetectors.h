#pragma once
// The detect page: an address apart from the portals that says whether the
// service is switched on and how each portal fares, with a notice for the
// operator (a maintenance announcement). Read when no portal answered, to
// tell the user why, and as the cheap check of the connection while nobody
// is signed in (no heartbeat goes then).
//
// Threads. One detector object on one thread at a time; LastAnswer from any
// thread.
#include "zantGlobal_Protocol.h"

#include <QString>

class TPortalDetector
{
public:
    // An empty DetectUrl takes Lanemap's default detect address.
    explicit TPortalDetector(const QString &DetectUrl = QString());

    // One GET of the detect page on the calling thread. True when it answered
    // with status 200; DetectResult then holds what it reported (as much as
    // could be read). Never throws.
    bool Excute();

    QString DetectUrl() const { return FDetectUrl; }
    const TDetectorResult &DetectResult() const { return FDetectResult; }

    // What the last Excute of any detector in the process read: an empty
    // result (Status drtNone) after one that got no answer, or before any.
    static TDetectorResult LastAnswer();

private:
    QString FDetectUrl;
    TDetectorResult FDetectResult;
};
