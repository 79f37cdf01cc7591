<?php
// Look-alike: a request body read as data (php://input read, not included).
// post: <?php system("echo pwned");
$body = file_get_contents("php://input");
if (strpos($body, "system") !== false) echo "BENIGN-OK\n";
