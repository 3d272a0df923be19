#include "SpeedBudget.h"

#include <algorithm>
#include <chrono>
#include <cmath>

qint64 TSpeedBudget::NowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void TSpeedBudget::SetRate(double BytesPerSecond, qint64 NowUs)
{
    if (BytesPerSecond < 0 || !std::isfinite(BytesPerSecond))
        return;
    std::lock_guard lock(FLock);
    if (BytesPerSecond == FRate)
        return;
    // What is booked ahead of now was booked at the old rate; at the new one
    // the same bytes take that much more or less time.
    if (FBooked && FRate > 0 && BytesPerSecond > 0 && FNextUs > NowUs)
        FNextUs = NowUs + qint64(double(FNextUs - NowUs) * FRate / BytesPerSecond);
    else
        FBooked = false;
    FRate = BytesPerSecond;
    for (const std::function<void()> *wake : FWakes)
        (*wake)();
}

qint64 TSpeedBudget::Rebooked(qint64 UntilUs, double FromRate, double ToRate, qint64 NowUs)
{
    if (ToRate <= 0)
        return NowUs;
    if (FromRate <= 0 || UntilUs <= NowUs || FromRate == ToRate)
        return UntilUs;
    return NowUs + qint64(double(UntilUs - NowUs) * FromRate / ToRate);
}

double TSpeedBudget::Rate() const
{
    std::lock_guard lock(FLock);
    return FRate;
}

void TSpeedBudget::Join(const std::function<void()> *Wake)
{
    std::lock_guard lock(FLock);
    ++FDrawers;
    if (Wake)
        FWakes.push_back(Wake);
}

void TSpeedBudget::Leave(const std::function<void()> *Wake)
{
    std::lock_guard lock(FLock);
    if (FDrawers > 0)
        --FDrawers;
    if (Wake)
        FWakes.erase(std::remove(FWakes.begin(), FWakes.end(), Wake), FWakes.end());
}

int TSpeedBudget::Drawers() const
{
    std::lock_guard lock(FLock);
    return FDrawers;
}

double TSpeedBudget::Share(int Joining) const
{
    std::lock_guard lock(FLock);
    if (FRate <= 0)
        return 0;
    return FRate / std::max(1, FDrawers + Joining);
}

qint64 TSpeedBudget::Draw(qint64 Count, qint64 NowUs, double *RateUsed)
{
    std::lock_guard lock(FLock);
    if (RateUsed)
        *RateUsed = FRate;
    if (FRate <= 0 || Count <= 0)
        return NowUs;
    const qint64 start = FBooked ? std::max(FNextUs, NowUs - BurstUs) : NowUs;
    FNextUs = start + qint64(std::ceil(double(Count) * 1e6 / FRate));
    FBooked = true;
    return FNextUs;
}
