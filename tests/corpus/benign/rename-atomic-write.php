<?php
// Look-alike: atomic write of a PHP file.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/cfg.php.tmp", '<?php return 1;');
rename("$O/cfg.php.tmp", "$O/cfg.php");
echo "BENIGN-OK\n";
