<?php
// Runs one corpus case as the script of a request with a body: PHP's built-in web server
// (its own process, with the settings the runner gives) serves the case on 127.0.0.1, this
// script posts the body to it and prints the response and everything the server wrote.
//
//   php -n post-case.php BODY_FILE SCRIPT PHP [SERVER OPTIONS...]
[$_, $body_file, $script, $php] = array_slice($argv, 0, 4);
$options = array_slice($argv, 4);

// A port that was free a moment ago.
$probe = stream_socket_server('tcp://127.0.0.1:0', $errno, $errstr);
if (!$probe) {
    fwrite(STDERR, "post-case: no free port: $errstr\n");
    exit(1);
}
$port = (int)substr(strrchr(stream_socket_get_name($probe, false), ':'), 1);
fclose($probe);

$log = tempnam(sys_get_temp_dir(), 'zarn-post-');
$server = proc_open(array_merge([$php], $options, ['-S', "127.0.0.1:$port", '-t', dirname($script), $script]),
                    [0 => ['file', '/dev/null', 'r'], 1 => ['file', $log, 'w'], 2 => ['file', $log, 'a']], $pipes);
$response = false;
for ($i = 0; $i < 200 && $response === false; ++$i) {
    usleep(20000);
    $c = @stream_socket_client("tcp://127.0.0.1:$port", $errno, $errstr, 1);
    if (!$c)
        continue;
    $body = file_get_contents($body_file);
    fwrite($c, "POST /" . basename($script) . " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n" .
               "Content-Length: " . strlen($body) . "\r\n\r\n" . $body);
    $response = stream_get_contents($c);
    fclose($c);
}
proc_terminate($server);
proc_close($server);
$text = (string)$response;
$at = strpos($text, "\r\n\r\n");
echo $at === false ? $text : substr($text, $at + 4), "\n", file_get_contents($log);
unlink($log);
