<?php
// Look-alike: application reading its configuration.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_get_contents("$W/LocalSettings.php");
echo "BENIGN-OK\n";
