// The PAC helper functions written in the script language, evaluated in every heap before the
// configuration script. dnsResolve, myIpAddress, shExpMatch and __pacNow are native.
#pragma once

namespace tzl::pac {

inline constexpr const char* kHelperScript = R"JS(
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  host = String(host).toLowerCase(); domain = String(domain).toLowerCase();
  return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
  host = String(host).toLowerCase(); hostdom = String(hostdom).toLowerCase();
  if (host === hostdom) return true;
  return host.indexOf('.') < 0 && hostdom.indexOf(host + '.') === 0;
}
function isResolvable(host) { return dnsResolve(host) !== null; }
function dnsDomainLevels(host) {
  var n = 0; host = String(host);
  for (var i = 0; i < host.length; i++) if (host.charAt(i) === '.') n++;
  return n;
}
function __pacAddress(text) {
  var m = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(text));
  if (!m) return null;
  var v = 0;
  for (var i = 1; i <= 4; i++) { var b = +m[i]; if (b > 255) return null; v = v * 256 + b; }
  return v;
}
function isInNet(host, pattern, mask) {
  var ip = __pacAddress(host);
  if (ip === null) {
    var r = dnsResolve(host);
    if (r === null) return false;
    ip = __pacAddress(r);
    if (ip === null) return false;
  }
  var p = __pacAddress(pattern), m = __pacAddress(mask);
  if (p === null || m === null) return false;
  return ((ip & m) >>> 0) === ((p & m) >>> 0);
}
var __pacDays = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __pacMonths = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
// The time now and the arguments before a trailing "GMT".
function __pacClock(args) {
  var gmt = args.length > 0 && String(args[args.length - 1]).toUpperCase() === 'GMT';
  var d = new Date(__pacNow() * 1000);
  return {
    n: gmt ? args.length - 1 : args.length,
    day: gmt ? d.getUTCDay() : d.getDay(), date: gmt ? d.getUTCDate() : d.getDate(),
    month: gmt ? d.getUTCMonth() : d.getMonth(), year: gmt ? d.getUTCFullYear() : d.getFullYear(),
    hour: gmt ? d.getUTCHours() : d.getHours(), minute: gmt ? d.getUTCMinutes() : d.getMinutes(),
    second: gmt ? d.getUTCSeconds() : d.getSeconds()
  };
}
function __pacWithin(now, lo, hi, wrap) {
  if (lo <= hi) return now >= lo && now <= hi;
  return wrap && (now >= lo || now <= hi);
}
function weekdayRange() {
  var c = __pacClock(arguments);
  var a = __pacDays.indexOf(String(arguments[0]).toUpperCase());
  if (a < 0 || c.n < 1 || c.n > 2) return false;
  if (c.n === 1) return c.day === a;
  var b = __pacDays.indexOf(String(arguments[1]).toUpperCase());
  return b >= 0 && __pacWithin(c.day, a, b, true);
}
function dateRange() {
  var c = __pacClock(arguments), a = [], kinds = '';
  for (var i = 0; i < c.n; i++) {
    var m = __pacMonths.indexOf(String(arguments[i]).toUpperCase());
    if (m >= 0) { a.push(m); kinds += 'M'; continue; }
    var v = +arguments[i];
    if (isNaN(v)) return false;
    a.push(v); kinds += v > 31 ? 'Y' : 'D';
  }
  switch (kinds) {
    case 'D': return c.date === a[0];
    case 'M': return c.month === a[0];
    case 'Y': return c.year === a[0];
    case 'DD': return __pacWithin(c.date, a[0], a[1], true);
    case 'MM': return __pacWithin(c.month, a[0], a[1], true);
    case 'YY': return __pacWithin(c.year, a[0], a[1], false);
    case 'DMDM': return __pacWithin(c.month * 32 + c.date, a[1] * 32 + a[0], a[3] * 32 + a[2], true);
    case 'MYMY': return __pacWithin(c.year * 12 + c.month, a[1] * 12 + a[0], a[3] * 12 + a[2], false);
    case 'DMYDMY':
      return __pacWithin((c.year * 12 + c.month) * 32 + c.date, (a[2] * 12 + a[1]) * 32 + a[0],
                         (a[5] * 12 + a[4]) * 32 + a[3], false);
  }
  return false;
}
function timeRange() {
  var c = __pacClock(arguments), a = [];
  for (var i = 0; i < c.n; i++) { var v = +arguments[i]; if (isNaN(v)) return false; a.push(v); }
  switch (c.n) {
    case 1: return c.hour === a[0];
    case 2: return __pacWithin(c.hour, a[0], a[1], true);
    case 4: return __pacWithin(c.hour * 60 + c.minute, a[0] * 60 + a[1], a[2] * 60 + a[3], true);
    case 6:
      return __pacWithin(c.hour * 3600 + c.minute * 60 + c.second, a[0] * 3600 + a[1] * 60 + a[2],
                         a[3] * 3600 + a[4] * 60 + a[5], true);
  }
  return false;
}
)JS";

}  // namespace tzl::pac
