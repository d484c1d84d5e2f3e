function FindProxyForURL(url, host) {
  if (isPlainHostName(host) || dnsDomainIs(host, ".corp") || isInNet(host, "10.0.0.0", "255.0.0.0"))
    return "DIRECT";
  if (shExpMatch(url, "https:*") && weekdayRange("MON", "FRI") && timeRange(8, 18))
    return "PROXY secure.example:3129; DIRECT";
  if (dateRange(1, "JAN", 2026, 31, "DEC", 2027) && localHostOrDomainIs(host, "cdn.example"))
    return "PROXY a.example:3128; PROXY b.example:3128";
  return dnsResolve(host) + ":" + dnsDomainLevels(host) + myIpAddress() + isResolvable(host);
}
